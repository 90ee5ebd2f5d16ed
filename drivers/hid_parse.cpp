// HID report-descriptor parser: items, the global push stack, local usage
// lists, collections and the report table (see hid_parse.h).
#include "drivers/hid_parse.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/log/logger.h"

namespace {

constexpr uint8_t k_long_item = 0xFE;

const char *name_of(const hid_parser *p) { return p->device_name ? p->device_name : "?"; }

void trace(const hid_parser *p, const char *format, ...) __attribute__((format(printf, 2, 3)));
void trace(const hid_parser *p, const char *format, ...) {
  if (!p->debug) return;
  char line[256];
  va_list ap;
  va_start(ap, format);
  vsnprintf(line, sizeof line, format, ap);
  va_end(ap);
  logger_print(LOG_DEBUG, "%s", line);
}

int32_t sign_extend(uint32_t value, uint32_t size_code) {
  if (size_code == 1) return int32_t(int8_t(value & 0xFF));
  if (size_code == 2) return int32_t(int16_t(value & 0xFFFF));
  return int32_t(value);
}

const char *collection_name(uint32_t type, char *buffer, size_t size) {
  static const char *const k_names[] = {"PHYSICAL", "APPLICATION", "LOGICAL", "REPORT",
                                        "NAMED_ARRAY", "USAGE_SWITCH", "USAGE_MODIFIER"};
  if (type < 7) return k_names[type];
  snprintf(buffer, size, (type & 0x80) ? "VENDOR 0x%X" : "RESERVED 0x%X", type);
  return buffer;
}

std::string main_flag_text(uint32_t flags, uint32_t report_type) {
  std::string s = (flags & HID_MAIN_CONSTANT) ? "CONSTANT" : "DATA";
  s += (flags & HID_MAIN_VARIABLE) ? ",VARIABLE" : ",ARRAY";
  s += (flags & HID_MAIN_RELATIVE) ? ",RELATIVE" : ",ABSOLUTE";
  if (flags & HID_MAIN_WRAP) s += ",WRAP";
  if (flags & HID_MAIN_NONLINEAR) s += ",NONLINEAR";
  if (flags & HID_MAIN_NOPREF) s += ",NOPREFERRED";
  if (flags & HID_MAIN_NULLSTATE) s += ",NULLSTATE";
  if ((flags & HID_MAIN_VOLATILE) && report_type != HID_REPORT_INPUT) s += ",VOLATILE";
  if (flags & HID_MAIN_BUFFERED) s += ",BUFFBYTES";
  return s;
}

void clear_locals(hid_parser *p) { memset(&p->locals, 0, sizeof p->locals); }

void add_usage(hid_parser *p, uint32_t usage) {
  if (p->locals.usage_count < HID_PARSE_USAGES_MAX) p->locals.usages[p->locals.usage_count++] = usage;
}

// The usage of field index of a main item.
uint32_t local_usage(const hid_parser *p, uint32_t index) {
  if (p->locals.usage_count == 0) return 0;
  if (index < uint32_t(p->locals.usage_count)) return p->locals.usages[index];
  return p->locals.usages[p->locals.usage_count - 1];
}

hid_collection *application_of(hid_collection *c) {
  for (; c; c = c->parent)
    if (c->type == HID_COLLECTION_APPLICATION && c->parent) return c;  // the root is never one
  return nullptr;
}

// Room for one more field in report r.
int grow_fields(hid_report *r) {
  if (r->field_count < r->field_capacity) return 0;
  uint32_t capacity = r->field_capacity + HID_PARSE_FIELD_STEP;
  auto *fields = static_cast<hid_field *>(realloc(r->fields, capacity * sizeof(hid_field)));
  if (!fields) return HID_PARSE_ERR_NOMEM;
  memset(fields + r->field_capacity, 0, HID_PARSE_FIELD_STEP * sizeof(hid_field));
  r->fields = fields;
  r->field_capacity = capacity;
  return 0;
}

hid_report *find_report(hid_parser *p, uint32_t type, uint32_t report_id, int *status) {
  hid_report *last = p->last_report[type];
  if (last && last->report_id == report_id) return last;
  for (int i = 0; i < p->report_count; i++)
    if (p->reports[i]->type == type && p->reports[i]->report_id == report_id) return p->reports[i];
  if (p->report_count >= HID_PARSE_REPORTS_MAX) {
    *status = HID_PARSE_ERR_FULL;
    return nullptr;
  }
  auto *r = static_cast<hid_report *>(calloc(1, sizeof(hid_report)));
  if (!r || grow_fields(r) != 0) {
    free(r);
    *status = HID_PARSE_ERR_NOMEM;
    return nullptr;
  }
  r->number = uint32_t(p->report_count + 1);
  r->type = type;
  r->report_id = report_id;
  r->application = application_of(p->current);
  p->reports[p->report_count++] = r;
  if (report_id != 0) {
    hid_field &f = r->fields[0];
    f.number = 1;
    f.usage = HID_PARSE_NO_USAGE;
    f.report_id = report_id;
    f.collection = p->current;
    f.logical_min = f.logical_max = int32_t(report_id);
    f.size = 8;
    f.position = 0;
    f.flags = HID_MAIN_CONSTANT;
    r->field_count = 1;
    r->total_size = 8;
  }
  return r;
}

int add_field(hid_parser *p, uint32_t type, uint32_t flags, uint32_t index, uint32_t size) {
  if (p->total_fields >= HID_PARSE_FIELDS_MAX) return HID_PARSE_ERR_LIMIT;
  int status = 0;
  uint32_t id = p->globals.report_id & 0xFF;
  hid_report *r = find_report(p, type, id, &status);
  if (!r) return status;
  p->last_report[type] = r;
  if ((status = grow_fields(r)) != 0) return status;
  hid_field &f = r->fields[r->field_count];
  memset(&f, 0, sizeof f);
  f.number = r->field_count + 1;
  f.usage = local_usage(p, index);
  f.report_id = id;
  f.collection = p->current;
  f.logical_min = p->globals.logical_min;
  f.logical_max = p->globals.logical_max;
  f.physical_min = p->globals.physical_min;
  f.physical_max = p->globals.physical_max;
  f.unit_exponent = p->globals.unit_exponent;
  f.unit = p->globals.unit;
  f.size = size;
  f.position = r->total_size;
  f.flags = flags;
  r->field_count++;
  r->total_size += size;
  p->total_fields++;
  return 0;
}

int main_data_item(hid_parser *p, uint32_t type) {
  static const char *const k_kind[] = {"INPUT", "OUTPUT", "FEATURE"};
  uint32_t flags = p->item_data & 0x1FF;
  std::string text = main_flag_text(flags, type);
  trace(p, "HID_PARSE: device %s, %s(%s)\n", name_of(p), k_kind[type], text.c_str());
  uint32_t size = p->globals.report_size, count = p->globals.report_count;
  int status = 0;
  if (size > HID_PARSE_SIZE_MAX || count > HID_PARSE_COUNT_MAX) {
    logger_print(LOG_DEBUG, "HID_PARSE: device %s, report size %u or count %u beyond limits\n",
                 name_of(p), size, count);
    status = HID_PARSE_ERR_LIMIT;
  } else if (flags & HID_MAIN_BUFFERED) {
    status = add_field(p, type, flags, 0, size * count);
  } else {
    for (uint32_t i = 0; i < count && status == 0; i++) status = add_field(p, type, flags, i, size);
  }
  if (status != 0)
    logger_print(LOG_DEBUG, "HID_PARSE: device %s, %s(%s) failed, status %d\n", name_of(p), k_kind[type],
                 text.c_str(), status);
  return status;
}

int main_item(hid_parser *p) {
  if (p->locals.usage_min_set && p->locals.usage_max_set) {
    for (uint32_t u = p->locals.usage_min; u <= p->locals.usage_max; u++) {
      if (p->locals.usage_count >= HID_PARSE_USAGES_MAX) break;
      add_usage(p, u);
      if (u == 0xFFFFFFFF) break;
    }
    p->locals.usage_min_set = p->locals.usage_max_set = 0;
  }
  int status = 0;
  char name[32];
  switch (p->item_tag) {
    case 0x80: status = main_data_item(p, HID_REPORT_INPUT); break;
    case 0x90: status = main_data_item(p, HID_REPORT_OUTPUT); break;
    case 0xB0: status = main_data_item(p, HID_REPORT_FEATURE); break;
    case 0xA0: {
      auto *c = static_cast<hid_collection *>(calloc(1, sizeof(hid_collection)));
      if (!c) {
        logger_print(LOG_DEBUG, "HID_PARSE: device %s, alloc for new collection FAILED\n", name_of(p));
        status = HID_PARSE_ERR_NOMEM;
        break;
      }
      c->type = p->item_data & 0xFF;
      c->usage = local_usage(p, 0);
      c->report_id = p->globals.report_id;
      c->parent = p->current;
      if (p->current->last_child)
        p->current->last_child->next_sibling = c;
      else
        p->current->first_child = c;
      p->current->last_child = c;
      p->current = c;
      p->collection_depth++;
      trace(p, "HID_PARSE: device %s, COLLECTION(%s) usage 0x%X\n", name_of(p),
            collection_name(c->type, name, sizeof name), c->usage);
      break;
    }
    case 0xC0:
      if (p->current == &p->root || !p->current->parent) {
        logger_print(LOG_DEBUG, "HID_PARSE: device %s, end collection FAILED, already at root\n", name_of(p));
      } else {
        p->current = p->current->parent;
        p->collection_depth--;
        trace(p, "HID_PARSE: device %s, END_COLLECTION\n", name_of(p));
      }
      break;
    default:
      logger_print(LOG_DEBUG, "HID_PARSE: device %s, unrecognised MAIN item, type = 0x%X, value = 0x%X\n",
                   name_of(p), p->item_tag, p->item_data);
      break;
  }
  clear_locals(p);
  return status;
}

int global_item(hid_parser *p) {
  uint32_t d = p->item_data, sc = p->item_size;
  hid_globals &g = p->globals;
  switch (p->item_tag) {
    case 0x04: g.usage_page = d & 0xFFFF; break;
    case 0x14: g.logical_min = sign_extend(d, sc); break;
    case 0x24: g.logical_max = sign_extend(d, sc); break;
    case 0x34: g.physical_min = sign_extend(d, sc); break;
    case 0x44: g.physical_max = sign_extend(d, sc); break;
    case 0x54: g.unit_exponent = sign_extend(d, sc); break;
    case 0x64: g.unit = d; break;
    case 0x74: g.report_size = d; break;
    case 0x84: g.report_id = d; break;
    case 0x94: g.report_count = d; break;
    case 0xA4: {
      auto *copy = static_cast<hid_global_copy *>(calloc(1, sizeof(hid_global_copy)));
      if (!copy) {
        logger_print(LOG_DEBUG, "HID_PARSE: device %s, alloc for global push FAILED\n", name_of(p));
        return HID_PARSE_ERR_NOMEM;
      }
      copy->globals = g;
      copy->link = p->stack_top;
      copy->depth = p->stack_depth;
      p->stack_top = copy;
      p->stack_depth++;
      break;
    }
    case 0xB4: {
      if (p->stack_depth < 1) {
        logger_print(LOG_DEBUG, "HID_PARSE: device %s, POP globals failed, stack empty\n", name_of(p));
        break;
      }
      hid_global_copy *copy = p->stack_top;
      if (!copy) {
        logger_print(LOG_DEBUG, "HID_PARSE: device %s, POP globals failed, null copy\n", name_of(p));
        break;
      }
      g = copy->globals;
      p->stack_top = copy->link;
      p->stack_depth = copy->depth;
      free(copy);
      break;
    }
    default:
      logger_print(LOG_DEBUG, "HID_PARSE: device %s, unrecognised GLOBAL item, type = 0x%X, value = %d\n",
                   name_of(p), p->item_tag, int(d));
      return 0;
  }
  trace(p, "HID_PARSE: device %s, GLOBAL 0x%02X = 0x%X\n", name_of(p), p->item_tag, d);
  return 0;
}

int local_item(hid_parser *p) {
  uint32_t d = p->item_data;
  hid_locals &l = p->locals;
  // A 4-byte usage is an extended usage (page included); shorter ones take
  // the current usage page.
  uint32_t usage = p->item_size == 3 ? d : ((p->globals.usage_page << 16) | (d & 0xFFFF));
  switch (p->item_tag) {
    case 0x08: add_usage(p, usage); break;
    case 0x18: l.usage_min = usage; l.usage_min_set = 1; break;
    case 0x28: l.usage_max = usage; l.usage_max_set = 1; break;
    case 0x38: l.designator_index = d; break;
    case 0x48: l.designator_min = d; break;
    case 0x58: l.designator_max = d; break;
    case 0x78: l.string_index = d; break;
    case 0x88: l.string_min = d; break;
    case 0x98: l.string_max = d; break;
    case 0xA8:
      trace(p, "HID_PARSE: device %s, %s\n", name_of(p), d ? "OPEN LOCAL SET" : "CLOSE LOCAL SET");
      return 0;
    default:
      logger_print(LOG_DEBUG, "HID_PARSE: device %s, unrecognised LOCAL item, type = 0x%X, value = %d\n",
                   name_of(p), p->item_tag, int(d));
      return 0;
  }
  trace(p, "HID_PARSE: device %s, LOCAL 0x%02X = 0x%X\n", name_of(p), p->item_tag, d);
  return 0;
}

void free_collections(hid_collection *root) {
  // Depth first without recursion (a hostile descriptor may nest deeply):
  // descend to a leaf, unlink and free it, go on with its next sibling or
  // climb back to its parent, which is then freed in turn.
  hid_collection *c = root->first_child;
  while (c && c != root) {
    if (c->first_child) {
      c = c->first_child;
      continue;
    }
    hid_collection *parent = c->parent;
    parent->first_child = c->next_sibling;
    free(c);
    c = parent->first_child ? parent->first_child : parent;
  }
  root->first_child = root->last_child = nullptr;
}

void format_text(const hid_field &f, std::string &s) {
  s = (f.flags & HID_MAIN_CONSTANT) ? "CONST" : "DATA";
  s += (f.flags & HID_MAIN_VARIABLE) ? ",VAR" : ",ARR";
  s += (f.flags & HID_MAIN_RELATIVE) ? ",REL" : ",ABS";
  if (f.flags & HID_MAIN_WRAP) s += ",WRAP";
  if (f.flags & HID_MAIN_NONLINEAR) s += ",NONLIN";
  if (f.flags & HID_MAIN_NOPREF) s += ",NOPREF";
  if (f.flags & HID_MAIN_NULLSTATE) s += ",NULLSTATE";
  if (f.flags & HID_MAIN_VOLATILE) s += ",VOL";
}

// Copies report r and its field i into the cursors.
int hand_out(const hid_report *r, uint32_t i, hid_report *report, hid_field *field) {
  *report = *r;
  *field = r->fields[i];
  return 0;
}

}  // namespace

hid_parser *hid_parse_create(const char *device_name, const uint8_t *descriptor, size_t length,
                             int debug) {
  if (!descriptor || length < 2) return nullptr;
  auto *p = static_cast<hid_parser *>(calloc(1, sizeof(hid_parser)));
  if (!p) return nullptr;
  p->device_name = device_name;
  p->descriptor = descriptor;
  p->length = length;
  p->debug = debug;
  p->cursor = descriptor;
  p->remaining = length;
  p->root.type = p->root.usage = p->root.report_id = 0xFFFFFFFF;
  p->current = &p->root;
  return p;
}

int hid_parse_item(hid_parser *p) {
  if (!p) return HID_PARSE_ERR_PARAM;
  if (p->remaining == 0) return HID_PARSE_END;
  uint8_t prefix = *p->cursor++;
  p->remaining--;
  if (prefix == k_long_item) {
    if (p->remaining < 2) return HID_PARSE_END;
    uint32_t data_size = p->cursor[0];
    if (data_size > p->remaining - 2) return HID_PARSE_END;
    p->item_size = data_size;
    p->item_tag = p->cursor[1];
    p->cursor += 2 + data_size;
    p->remaining -= 2 + data_size;
    if (data_size > 4)
      logger_print(LOG_DEBUG,
                   "HID_PARSE: Device %s, HID report desc unknown item type 0x%X, data size %d bytes, at position %d\n",
                   name_of(p), p->item_tag, int(data_size), int(p->length - p->remaining));
    return 0;
  }
  static const uint32_t k_bytes[4] = {0, 1, 2, 4};
  uint32_t size_code = prefix & 3, bytes = k_bytes[size_code];
  if (bytes > p->remaining) {
    p->cursor += p->remaining;
    p->remaining = 0;
    return HID_PARSE_END;
  }
  uint32_t data = 0;
  for (uint32_t i = 0; i < bytes; i++) data |= uint32_t(p->cursor[i]) << (8 * i);
  p->cursor += bytes;
  p->remaining -= bytes;
  p->item_size = size_code;
  p->item_tag = prefix & 0xFC;
  p->item_data = data;
  switch ((prefix >> 2) & 3) {
    case 0: return main_item(p);
    case 1: return global_item(p);
    case 2: return local_item(p);
    default:
      logger_print(LOG_DEBUG,
                   "HID_PARSE: Device %s, HID report desc unknown item type 0x%X, data size %d bytes, value 0x%X at position %d\n",
                   name_of(p), p->item_tag, int(bytes), data, int(p->length - p->remaining));
      return 0;
  }
}

int hid_parse_report_desc(hid_parser *p) {
  if (!p) return HID_PARSE_ERR_PARAM;
  int status;
  while ((status = hid_parse_item(p)) == 0) {
  }
  return status == HID_PARSE_END ? 0 : status;
}

void hid_parse_print_reports(hid_parser *p) {
  if (!p) return;
  if (p->report_count == 0) {
    logger_print(LOG_DEBUG, "HID_PARSE: device %s, no reports defined\n", name_of(p));
    return;
  }
  logger_print(LOG_DEBUG, "HID_PARSE: device %s, %d reports defined\n", name_of(p), p->report_count);
  static const char *const k_type[] = {"INPUT", "OUTPUT", "FEATURE"};
  static const char *const k_coll[] = {" PHYS ", " APP ", " LOG ", " REP ", " NARY ", " SWI ", " MOD "};
  for (int i = 0; i < p->report_count; i++) {
    const hid_report *r = p->reports[i];
    char app[16] = "none";
    if (r->application) snprintf(app, sizeof app, "0x%X", r->application->usage);
    logger_print(LOG_DEBUG, "HID_PARSE: report %d => %s, report id = 0x%X, app usg = %s, total size = %d bits\n",
                 int(r->number), r->type < 3 ? k_type[r->type] : "UNKNOWN", r->report_id, app,
                 int(r->total_size));
    logger_print(LOG_DEBUG,
                 "HID_PARSE: ITEM  POSN  SIZE     USAGE  LOG_MIN  LOG_MAX  FORMAT                    COLLECTION\n");
    const hid_collection *previous = nullptr;
    for (uint32_t j = 0; j < r->field_count; j++) {
      const hid_field &f = r->fields[j];
      std::string text;
      format_text(f, text);
      if (j == 0 && f.usage == HID_PARSE_NO_USAGE) text += " (REPORT ID)";
      if (f.collection != previous && f.collection) {
        char tail[48];
        uint32_t t = f.collection->type;
        if (t < 7)
          snprintf(tail, sizeof tail, "%susg 0x%X", k_coll[t], f.collection->usage);
        else
          snprintf(tail, sizeof tail, " RSVD 0x%X usg 0x%X", t, f.collection->usage);
        text.resize(text.size() < 25 ? 25 : text.size(), ' ');
        text += tail;
      }
      previous = f.collection;
      logger_print(LOG_DEBUG, "HID_PARSE: %4d  %4d  %4d  %8X  %7d  %7d  %s\n", int(f.number), int(f.position),
                   int(f.size), f.usage, f.logical_min, f.logical_max, text.c_str());
    }
    logger_print(LOG_DEBUG, "HID_PARSE:\n");
  }
}

int hid_parse_find_next(hid_parser *p, hid_report *report, hid_field *field) {
  if (!p || !report || !field) {
    logger_print(LOG_DEBUG, "HID_PARSE: hid_parse_find_next, HID_PARSE_ERR_PARAM\n");
    return HID_PARSE_ERR_PARAM;
  }
  uint32_t ri = 0, fi = 0;
  if (report->number != 0 || field->number != 0) {
    if (report->number == 0) return HID_PARSE_END;
    ri = report->number - 1;
    fi = field->number;  // the field after the cursor's
  }
  for (; ri < uint32_t(p->report_count); ri++, fi = 0) {
    const hid_report *r = p->reports[ri];
    if (fi < r->field_count) return hand_out(r, fi, report, field);
  }
  return HID_PARSE_END;
}

int hid_parse_find_usage(hid_parser *p, uint32_t usage, uint32_t report_type, hid_report *report,
                         hid_field *field) {
  if (!p || !report || !field || report_type > 2) {
    logger_print(LOG_DEBUG, "HID_PARSE: hid_parse_find_usage, HID_PARSE_ERR_PARAM\n");
    return HID_PARSE_ERR_PARAM;
  }
  uint32_t ri = 0, fi = 0;
  if (report->number != 0 || field->number != 0) {
    if (report->number == 0) return HID_PARSE_END;
    ri = report->number - 1;
    fi = field->number;
  }
  for (; ri < uint32_t(p->report_count); ri++, fi = 0) {
    const hid_report *r = p->reports[ri];
    if (r->type != report_type) continue;
    for (; fi < r->field_count; fi++)
      if (usage == 0 || r->fields[fi].usage == usage) return hand_out(r, fi, report, field);
  }
  return HID_PARSE_END;
}

void hid_parse_destroy(hid_parser *p) {
  if (!p) return;
  while (p->stack_top) {
    hid_global_copy *next = p->stack_top->link;
    free(p->stack_top);
    p->stack_top = next;
  }
  free_collections(&p->root);
  for (int i = 0; i < p->report_count; i++) {
    free(p->reports[i]->fields);
    free(p->reports[i]);
  }
  free(p);
}
