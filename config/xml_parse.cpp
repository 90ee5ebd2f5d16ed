// XML parser: one pass over the text that builds the node tree in place.
// Names, attribute values and texts are terminated inside the text itself;
// only strings that grow (entity expansion) or are joined (text around
// child elements) are copied to the heap.
//
// Accepted: start, end and empty-element tags with attributes in single or
// double quotes; character data; CDATA sections (kept verbatim); comments
// (skipped); processing instructions (kept per target; an "xml" declaration
// with standalone="yes" lets the internal subset be read past a parameter
// entity reference); a DOCTYPE internal subset with <!ENTITY (general and
// parameter entities) and <!ATTLIST (defaults with #FIXED or a literal,
// CDATA types, NOTATION lists skipped). In content and attribute values the
// predefined entities, decimal and hexadecimal character references (as
// UTF-8) and declared entities are replaced; attribute values that are not
// of type CDATA have their white space collapsed.
//
// Errors stop the parse, keep the tree built so far and set the root's
// error text "[error near line %d]: %s". Entity expansion is bounded (see
// XML_ENTITY_DEPTH_MAX and XML_ENTITY_EXPANSION_MAX in xml.h).
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "config/xml.h"
#include "core/heap/heap.h"
#include "core/log/logger.h"
#include "core/util/util.h"

namespace {

constexpr size_t NPOS = SIZE_MAX;

char g_empty_value[] = "";  // value of an attribute written without one; never written

struct parser {
  char *b;  // the text, changed in place
  size_t n;  // its length (while reading the internal subset: the subset's end)
  xml_node *top;
  xml_root *root;
  xml_node *cur;  // element whose content is being read; NULL after the root closed
  // Line numbers: b[0, line_pos) has been counted into line_no. The text
  // is only changed behind line_pos, so the count sees the original bytes.
  size_t line_pos;
  int line_no;
  int tag_line;  // line of the markup being read
  bool failed;   // the error text is set
  bool nomem;
  bool over;     // the expansion limit was passed
  xml_entity *pe;  // parameter entities of the internal subset
  int pe_count;
};

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

char ch(const parser &p, size_t i) { return i < p.n ? p.b[i] : '\0'; }

bool starts(const parser &p, size_t i, const char *literal) {
  size_t length = strlen(literal);
  return i <= p.n && p.n - i >= length && memcmp(p.b + i, literal, length) == 0;
}

size_t find(const parser &p, size_t from, const char *literal) {
  size_t length = strlen(literal);
  for (size_t i = from; i < p.n && p.n - i >= length; i++)
    if (memcmp(p.b + i, literal, length) == 0) return i;
  return NPOS;
}

size_t find_char(const parser &p, size_t from, char c) {
  for (size_t i = from; i < p.n; i++)
    if (p.b[i] == c) return i;
  return NPOS;
}

void advance(parser &p, size_t to) {
  for (; p.line_pos < to; p.line_pos++)
    if (p.b[p.line_pos] == '\n') p.line_no++;
}

int line_at(parser &p, size_t pos) {
  if (pos > p.n) pos = p.n;
  advance(p, pos);
  return p.line_no;
}

// Ends a string at pos, inside the text.
void terminate(parser &p, size_t pos) {
  if (pos >= p.n) return;
  advance(p, pos + 1);
  p.b[pos] = '\0';
}

bool fail(parser &p, int line, const char *format, ...) __attribute__((format(printf, 3, 4)));
bool fail(parser &p, int line, const char *format, ...) {
  if (p.failed) return false;
  // "[error near line %d]: %s" with the message formatted in place of %s.
  char *err = p.root->err;
  int k = snprintf(err, XML_ERROR_LEN, "[error near line %d]: ", line);
  if (k > 0 && k < XML_ERROR_LEN) {
    va_list args;
    va_start(args, format);
    vsnprintf(err + k, size_t(XML_ERROR_LEN - k), format, args);
    va_end(args);
  }
  p.failed = true;
  return false;
}

bool out_of_memory(parser &p) {
  if (!p.nomem) logger_print(LOG_DEBUG, "XML_API_EZXML: memory allocation error (line %d)\n", __LINE__);
  p.nomem = true;
  return false;
}

// ---- references -------------------------------------------------------

// Length of the name of a reference whose first name character is at s
// (avail bytes there), when a ';' ends it; 0 otherwise.
size_t reference_name(const char *s, size_t avail) {
  size_t i = 0;
  while (i < avail && s[i] != ';' && s[i] != '&' && s[i] != '%' && s[i] != '<' && s[i] != '\0' && !is_ws(s[i])) i++;
  return i > 0 && i < avail && s[i] == ';' ? i : 0;
}

// A character reference "&#123;" or "&#x7B;" at s: its length, 0 when it
// is not one (no digits, no ';', zero, or not a Unicode scalar value).
size_t character_reference(const char *s, size_t avail, uint32_t *code_point) {
  if (avail < 4 || s[0] != '&' || s[1] != '#') return 0;
  bool hex = s[2] == 'x';
  size_t i = hex ? 3 : 2;
  size_t digits_start = i;
  uint32_t value = 0;
  while (i < avail) {
    char c = s[i];
    int digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (hex && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (hex && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else break;
    value = value * (hex ? 16 : 10) + uint32_t(digit);
    if (value > UTIL_UNICODE_MAX) return 0;
    i++;
  }
  if (i == digits_start || i >= avail || s[i] != ';') return 0;
  if (value == 0 || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  *code_point = value;
  return i + 1;
}

char predefined_entity(const char *name, size_t length) {
  static const struct {
    const char *name;
    char c;
  } table[] = {{"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}, {"amp", '&'}};
  for (const auto &e : table)
    if (strlen(e.name) == length && memcmp(e.name, name, length) == 0) return e.c;
  return 0;
}

int find_entity(const xml_entity *table, int count, const char *name, size_t length) {
  for (int i = 0; i < count; i++)
    if (strlen(table[i].name) == length && memcmp(table[i].name, name, length) == 0) return i;
  return -1;
}

// The table that references of a decoding mode look in, and the character
// that opens them: '%' (parameter entities) while reading entity values,
// '&' (general entities) in content and attribute values.
const xml_entity *mode_table(const parser &p, char mode, int *count, char *opener) {
  if (mode == '%') {
    *count = p.pe_count;
    *opener = '%';
    return p.pe;
  }
  *count = p.root->entity_count;
  *opener = '&';
  return p.root->entities;
}

// ---- decoding ---------------------------------------------------------
//
// Modes: 'c' CDATA section (verbatim), '&' content, ' ' CDATA attribute
// value (white space becomes blanks), '*' other attribute value (blanks
// collapsed as well), '%' entity value (character references and
// parameter entities only).

// Decoding output: either back into the decoded bytes themselves (every
// replacement but a declared entity's shortens the text, so writing never
// overtakes reading), or a heap string.
struct sink {
  char *p;
  size_t len;
  size_t cap;
  bool heap;
};

bool sink_put(parser &p, sink &s, const char *data, size_t k, int depth) {
  if (depth > 0) {
    p.root->expansion += k;
    if (p.root->expansion > XML_ENTITY_EXPANSION_MAX) {
      p.over = true;
      return false;
    }
  }
  if (!s.heap && s.len + k > s.cap) return out_of_memory(p);  // cannot happen: in place only shortens
  if (s.heap && s.len + k + 1 > s.cap) {
    size_t cap = s.cap * 2 > s.len + k + 1 ? s.cap * 2 : s.len + k + 1;
    auto *grown = static_cast<char *>(heap_realloc(s.p, cap));
    if (grown == nullptr) return out_of_memory(p);
    s.p = grown;
    s.cap = cap;
  }
  memmove(s.p + s.len, data, k);
  s.len += k;
  return true;
}

bool expand(parser &p, sink &s, const char *src, size_t length, char mode, int depth, int line) {
  int count;
  char opener;
  const xml_entity *table = mode_table(p, mode, &count, &opener);
  size_t r = 0;
  while (r < length) {
    char c = src[r];
    if (c == '&' && r + 1 < length && src[r + 1] == '#') {
      uint32_t code_point;
      size_t used = character_reference(src + r, length - r, &code_point);
      if (used > 0) {
        char utf8[4];
        int k = ucs4_to_utf8(code_point, utf8);
        if (!sink_put(p, s, utf8, size_t(k), depth)) return false;
        r += used;
        continue;
      }
    } else if (c == opener) {
      size_t name_length = reference_name(src + r + 1, length - r - 1);
      const char *name = src + r + 1;
      if (name_length > 0 && opener == '&') {
        char replacement = predefined_entity(name, name_length);
        if (replacement != 0) {
          if (!sink_put(p, s, &replacement, 1, depth)) return false;
          r += name_length + 2;
          continue;
        }
      }
      int k = name_length > 0 ? find_entity(table, count, name, name_length) : -1;
      if (k >= 0) {
        if (depth + 1 > XML_ENTITY_DEPTH_MAX)
          return fail(p, line, "entity nesting too deep &%.*s", int(name_length), name);
        p.root->expansion++;
        if (p.root->expansion > XML_ENTITY_EXPANSION_MAX) p.over = true;
        if (p.over || !expand(p, s, table[k].value, strlen(table[k].value), mode, depth + 1, line)) {
          // Named after the reference in the text itself.
          if (p.over && depth == 0) fail(p, line, "entity expansion too large &%.*s", int(name_length), name);
          return false;
        }
        r += name_length + 2;
        continue;
      }
    } else if ((mode == ' ' || mode == '*') && is_ws(c)) {
      c = ' ';
    }
    if (!sink_put(p, s, &c, 1, depth)) return false;
    r++;
  }
  return true;
}

// True when the bytes hold a reference to a declared entity of the mode.
bool has_declared_reference(const parser &p, const char *s, size_t length, char mode) {
  int count;
  char opener;
  const xml_entity *table = mode_table(p, mode, &count, &opener);
  if (count == 0) return false;
  for (size_t i = 0; i < length; i++) {
    if (s[i] != opener) continue;
    size_t name_length = reference_name(s + i + 1, length - i - 1);
    if (name_length == 0) continue;
    if (opener == '&' && predefined_entity(s + i + 1, name_length) != 0) continue;
    if (find_entity(table, count, s + i + 1, name_length) >= 0) return true;
  }
  return false;
}

void collapse_blanks(char *s) {
  char *w = s;
  bool blank = true;  // drops leading blanks
  for (char *r = s; *r != '\0'; r++) {
    if (*r == ' ') {
      if (!blank) *w++ = ' ';
      blank = true;
    } else {
      *w++ = *r;
      blank = false;
    }
  }
  if (w > s && w[-1] == ' ') w--;
  *w = '\0';
}

// Decodes length bytes at s (terminated at s[length]); *out is s itself
// or, when a declared entity is expanded, a heap string (*owned).
bool decode(parser &p, char *s, size_t length, char mode, int line, char **out, bool *owned) {
  *out = s;
  *owned = false;
  if (mode == 'c') return true;  // line ends were normalised before parsing
  sink k{s, 0, length, false};
  if (has_declared_reference(p, s, length, mode)) {
    k.cap = length + 16;
    k.p = static_cast<char *>(heap_malloc(k.cap));
    if (k.p == nullptr) return out_of_memory(p);
    k.heap = true;
  }
  if (!expand(p, k, s, length, mode, 0, line)) {
    if (k.heap) heap_free(k.p);
    return false;
  }
  k.p[k.len] = '\0';  // in place k.len <= length; on the heap room is kept for it
  if (mode == '*') collapse_blanks(k.p);
  *out = k.p;
  *owned = k.heap;
  return true;
}

// ---- tree building ----------------------------------------------------

// Character content of length bytes at start for the current element.
bool char_content(parser &p, size_t start, size_t length, char mode) {
  xml_node *x = p.cur;
  if (x == nullptr || x->name == nullptr || length == 0) return true;
  int line = line_at(p, start);
  terminate(p, start + length);
  char *s;
  bool owned;
  if (!decode(p, p.b + start, length, mode, line, &s, &owned)) return false;
  if (x->txt[0] == '\0' && !(x->flags & XML_FLAG_TEXT)) {
    x->txt = s;
    if (owned) x->flags |= XML_FLAG_TEXT;
    return true;
  }
  size_t have = strlen(x->txt);
  size_t add = strlen(s);
  char *joined;
  if (x->flags & XML_FLAG_TEXT) {
    joined = static_cast<char *>(heap_realloc(x->txt, have + add + 1));
  } else {
    joined = static_cast<char *>(heap_malloc(have + add + 1));
    if (joined != nullptr) memcpy(joined, x->txt, have);
  }
  if (joined == nullptr) {
    if (owned) heap_free(s);
    return out_of_memory(p);
  }
  memcpy(joined + have, s, add + 1);
  x->txt = joined;
  x->flags |= XML_FLAG_TEXT;
  if (owned) heap_free(s);
  return true;
}

void free_attributes(char **attr, uint8_t *own, int count) {
  for (int i = 0; i < count; i++)
    if (own[i] & XML_OWN_VALUE) heap_free(attr[2 * i + 1]);
  heap_free(attr);
  heap_free(own);
}

bool append_attribute(parser &p, char ***attr, uint8_t **own, int *count, char *name, char *value, bool owned) {
  auto *a = static_cast<char **>(heap_realloc(*attr, sizeof(char *) * size_t(2 * *count + 3)));
  if (a != nullptr) *attr = a;
  auto *o = a == nullptr ? nullptr : static_cast<uint8_t *>(heap_realloc(*own, size_t(*count) + 1));
  if (o != nullptr) *own = o;
  if (a == nullptr || o == nullptr) {
    if (owned) heap_free(value);
    return out_of_memory(p);
  }
  a[2 * *count] = name;
  a[2 * *count + 1] = value;
  a[2 * *count + 2] = nullptr;
  o[*count] = owned ? XML_OWN_VALUE : 0;
  (*count)++;
  return true;
}

bool open_tag(parser &p, char *name, char **attr, uint8_t *own, int count) {
  xml_node *x = p.cur;
  if (x->name != nullptr) {
    xml_node *child = xml_api_node_alloc();
    if (child == nullptr) {
      free_attributes(attr, own, count);
      return out_of_memory(p);
    }
    child->name = name;
    xml_api_link_child(x, child, strlen(x->txt));
    x = child;
  } else {
    x->name = name;
  }
  if (count > 0) {
    x->attr = attr;
    x->attr_own = own;
    for (int i = 0; i < count; i++)
      if (own[i] != 0) x->flags |= XML_FLAG_ATTR;
  }
  p.cur = x;
  return true;
}

const xml_attlist *attlist_of(const parser &p, const char *tag) {
  for (int i = 0; i < p.root->attlist_count; i++)
    if (strcmp(p.root->attlists[i].tag, tag) == 0) return &p.root->attlists[i];
  return nullptr;
}

// A start or empty-element tag; i is at the name. Leaves i
// at the closing '>'.
bool start_tag(parser &p, size_t *ip) {
  if (p.cur == nullptr) return fail(p, p.tag_line, "markup outside of root element");
  size_t i = *ip;
  size_t name = i;
  while (i < p.n && !is_ws(p.b[i]) && p.b[i] != '/' && p.b[i] != '>') i++;
  char **attr = nullptr;
  uint8_t *own = nullptr;
  int count = 0;
  if (i < p.n && is_ws(p.b[i])) {
    terminate(p, i);
    i++;
    while (i < p.n && is_ws(p.b[i])) i++;
    const xml_attlist *defaults = attlist_of(p, p.b + name);
    while (i < p.n && p.b[i] != '/' && p.b[i] != '>') {
      size_t attribute = i;
      while (i < p.n && !is_ws(p.b[i]) && p.b[i] != '=' && p.b[i] != '/' && p.b[i] != '>') i++;
      char *value = g_empty_value;
      bool owned = false;
      if (i < p.n && (p.b[i] == '=' || is_ws(p.b[i]))) {
        terminate(p, i);
        i++;
        while (i < p.n && (is_ws(p.b[i]) || p.b[i] == '=')) i++;
        char q = ch(p, i);
        if (q == '"' || q == '\'') {
          size_t v = ++i;
          while (i < p.n && p.b[i] != q) i++;
          if (i >= p.n) {
            free_attributes(attr, own, count);
            return fail(p, p.tag_line, "missing %c", q);
          }
          int line = line_at(p, v);
          terminate(p, i);
          i++;
          char type = ' ';
          for (int j = 0; defaults != nullptr && j < defaults->count; j++)
            if (strcmp(defaults->attrs[j].name, p.b + attribute) == 0) {
              type = defaults->attrs[j].type;
              break;
            }
          if (!decode(p, p.b + v, i - 1 - v, type, line, &value, &owned)) {
            free_attributes(attr, own, count);
            return false;
          }
        }
      }
      // A name that ended at '/' or '>' is terminated with the tag below.
      if (!append_attribute(p, &attr, &own, &count, p.b + attribute, value, owned)) {
        free_attributes(attr, own, count);
        return false;
      }
      while (i < p.n && is_ws(p.b[i])) i++;
    }
  }
  if (ch(p, i) == '/') {
    terminate(p, i);
    i++;
    if (ch(p, i) != '>') {
      free_attributes(attr, own, count);
      return fail(p, p.tag_line, "missing >");
    }
    if (!open_tag(p, p.b + name, attr, own, count)) return false;
    p.cur = p.cur->parent;  // empty element: closed at once
  } else if (ch(p, i) == '>') {
    terminate(p, i);
    if (!open_tag(p, p.b + name, attr, own, count)) return false;
  } else {
    free_attributes(attr, own, count);
    return fail(p, p.tag_line, "missing >");
  }
  *ip = i;
  return true;
}

// An end tag; i is at the '/'. Leaves i at the closing '>'.
bool end_tag(parser &p, size_t *ip) {
  size_t i = *ip + 1;
  size_t name = i;
  while (i < p.n && !is_ws(p.b[i]) && p.b[i] != '>') i++;
  if (i >= p.n) return fail(p, line_at(p, i), "missing >");
  bool blank = is_ws(p.b[i]);
  terminate(p, i);
  if (blank) {  // white space after the name: what follows must be the '>'
    size_t k = i + 1;
    while (k < p.n && is_ws(p.b[k])) k++;
    if (ch(p, k) != '>') return fail(p, line_at(p, k), "missing >");
    i = k;
  }
  const char *tag = p.b + name;
  xml_node *x = p.cur;
  if (x != nullptr && x->name != nullptr && strcmp(tag, x->name) == 0) {
    p.cur = x->parent;
    *ip = i;
    return true;
  }
  for (xml_node *a = x != nullptr ? x->parent : nullptr; a != nullptr; a = a->parent)
    if (a->name != nullptr && strcmp(tag, a->name) == 0)
      return fail(p, p.tag_line, "unclosed tag <%s>", x->name);
  return fail(p, p.tag_line, "unexpected closing tag </%s>", tag);
}

// ---- processing instructions ------------------------------------------

// The instruction of length bytes at start (target, white space, text);
// b[start + length] is the '?' of "?>".
bool processing_instruction(parser &p, size_t start, size_t length) {
  size_t end = start + length;
  terminate(p, end);
  char *target = p.b + start;
  char *text = p.b + end;  // "" unless the target is followed by text
  size_t t = start;
  while (t < end && !is_ws(p.b[t])) t++;
  if (t < end) {
    terminate(p, t);
    t++;
    while (t < end && is_ws(p.b[t])) t++;
    text = p.b + t;
  }
  if (strcmp(target, "xml") == 0) {
    const char *s = strstr(text, "standalone");
    if (s != nullptr) {
      s += 10;
      s += strspn(s, " \t\n\r='\"");
      if (strncmp(s, "yes", 3) == 0) p.root->standalone = 1;
    }
    return true;
  }
  int i = 0;
  while (i < p.root->pi_count && strcmp(p.root->pis[i].target, target) != 0) i++;
  if (i == p.root->pi_count) {
    auto *grown = static_cast<xml_pi *>(heap_realloc(p.root->pis, sizeof(xml_pi) * size_t(i + 1)));
    if (grown == nullptr) return out_of_memory(p);
    p.root->pis = grown;
    grown[i] = xml_pi{target, nullptr, nullptr, 0};
    p.root->pi_count++;
  }
  xml_pi &pi = p.root->pis[i];
  auto *list = static_cast<char **>(heap_realloc(pi.instructions, sizeof(char *) * size_t(pi.count + 1)));
  if (list == nullptr) return out_of_memory(p);
  pi.instructions = list;
  auto *placement = static_cast<char *>(heap_realloc(pi.placement, size_t(pi.count + 1)));
  if (placement == nullptr) return out_of_memory(p);
  pi.placement = placement;
  list[pi.count] = text;
  placement[pi.count] = p.top->name != nullptr ? '>' : '<';
  pi.count++;
  return true;
}

// ---- DOCTYPE internal subset ------------------------------------------

constexpr int ENTITY_OK = 0;
constexpr int ENTITY_CIRCULAR = 1;
constexpr int ENTITY_TOO_DEEP = 2;

// Whether expanding value (at nesting depth) can reach a reference to
// name. Each entity is followed once.
int check_references(const char *name, const char *value, const xml_entity *table, int count, char opener,
                     int depth, uint8_t *visited) {
  size_t length = strlen(value);
  size_t name_length = strlen(name);
  for (size_t i = 0; i < length; i++) {
    if (value[i] != opener) continue;
    size_t l = reference_name(value + i + 1, length - i - 1);
    if (l == 0) continue;
    if (l == name_length && memcmp(value + i + 1, name, l) == 0) return ENTITY_CIRCULAR;
    int k = find_entity(table, count, value + i + 1, l);
    if (k < 0 || visited[k]) continue;
    visited[k] = 1;
    if (depth + 1 > XML_ENTITY_DEPTH_MAX) return ENTITY_TOO_DEEP;
    int r = check_references(name, table[k].value, table, count, opener, depth + 1, visited);
    if (r != ENTITY_OK) return r;
  }
  return ENTITY_OK;
}

bool add_entity(parser &p, bool parameter, char *name, char *value, bool owned) {
  xml_entity **table = parameter ? &p.pe : &p.root->entities;
  int *count = parameter ? &p.pe_count : &p.root->entity_count;
  auto *grown = static_cast<xml_entity *>(heap_realloc(*table, sizeof(xml_entity) * size_t(*count + 1)));
  if (grown == nullptr) {
    if (owned) heap_free(value);
    return out_of_memory(p);
  }
  *table = grown;
  grown[*count] = xml_entity{name, value, uint8_t(owned ? 1 : 0)};
  (*count)++;
  return true;
}

// "<!ENTITY" at i. Returns false on an error; *stop when the rest of the
// subset cannot be read; *ip past the declaration.
bool entity_declaration(parser &p, size_t *ip, bool *stop) {
  size_t c = *ip + 8;
  while (c < p.n && is_ws(p.b[c])) c++;
  bool parameter = ch(p, c) == '%';
  size_t name = c;
  while (name < p.n && (is_ws(p.b[name]) || p.b[name] == '%')) name++;
  size_t name_end = name;
  while (name_end < p.n && !is_ws(p.b[name_end])) name_end++;
  if (name_end >= p.n || name_end == name) {
    *stop = true;
    return true;
  }
  terminate(p, name_end);
  size_t v = name_end + 1;
  while (v < p.n && is_ws(p.b[v])) v++;
  char q = ch(p, v);
  if (q != '"' && q != '\'') {  // external entity: not read
    size_t gt = find_char(p, v, '>');
    if (gt == NPOS) *stop = true;
    *ip = gt == NPOS ? p.n : gt + 1;
    return true;
  }
  size_t value_start = v + 1;
  size_t value_end = find_char(p, value_start, q);
  if (value_end == NPOS) {
    *stop = true;
    return true;
  }
  int line = line_at(p, value_start);
  terminate(p, value_end);
  char *value;
  bool owned;
  if (!decode(p, p.b + value_start, value_end - value_start, '%', line, &value, &owned)) return false;
  const xml_entity *table = parameter ? p.pe : p.root->entities;
  int count = parameter ? p.pe_count : p.root->entity_count;
  uint8_t *visited = nullptr;  // one mark per entity already followed
  if (count > 0) {
    visited = static_cast<uint8_t *>(heap_calloc(size_t(count), 1));
    if (visited == nullptr) {
      if (owned) heap_free(value);
      return out_of_memory(p);
    }
  }
  int check = check_references(p.b + name, value, table, count, parameter ? '%' : '&', 1, visited);
  heap_free(visited);
  if (check != ENTITY_OK) {
    if (owned) heap_free(value);
    if (check == ENTITY_CIRCULAR) return fail(p, line, "circular entity declaration &%s", p.b + name);
    return fail(p, line, "entity nesting too deep &%s", p.b + name);
  }
  if (!add_entity(p, parameter, p.b + name, value, owned)) return false;
  *ip = value_end + 1;
  return true;
}

bool add_attr_default(parser &p, char *tag, char *name, char *value, char type, bool owned) {
  int i = 0;
  while (i < p.root->attlist_count && strcmp(p.root->attlists[i].tag, tag) != 0) i++;
  if (i == p.root->attlist_count) {
    auto *grown = static_cast<xml_attlist *>(heap_realloc(p.root->attlists, sizeof(xml_attlist) * size_t(i + 1)));
    if (grown == nullptr) {
      if (owned) heap_free(value);
      return out_of_memory(p);
    }
    p.root->attlists = grown;
    grown[i] = xml_attlist{tag, nullptr, 0};
    p.root->attlist_count++;
  }
  xml_attlist &list = p.root->attlists[i];
  auto *attrs = static_cast<xml_attr_default *>(heap_realloc(list.attrs, sizeof(xml_attr_default) * size_t(list.count + 1)));
  if (attrs == nullptr) {
    if (owned) heap_free(value);
    return out_of_memory(p);
  }
  list.attrs = attrs;
  attrs[list.count] = xml_attr_default{name, value, type, uint8_t(owned ? 1 : 0)};
  list.count++;
  return true;
}

// "<!ATTLIST" at i.
bool attlist_declaration(parser &p, size_t *ip) {
  size_t t = *ip + 9;
  while (t < p.n && is_ws(p.b[t])) t++;
  int line = line_at(p, t);
  if (t >= p.n) return fail(p, line, "unclosed <!ATTLIST");
  size_t s = t;
  while (s < p.n && !is_ws(p.b[s]) && p.b[s] != '>') s++;
  if (ch(p, s) == '>') {
    *ip = s + 1;
    return true;
  }
  if (s >= p.n) return fail(p, line, "unclosed <!ATTLIST");
  terminate(p, s);
  char *tag = p.b + t;
  for (;;) {
    size_t n = s + 1;
    while (n < p.n && is_ws(p.b[n])) n++;
    if (n >= p.n || p.b[n] == '>') {
      s = n;
      break;
    }
    s = n;
    while (s < p.n && !is_ws(p.b[s])) s++;
    if (s >= p.n) return fail(p, line, "malformed <!ATTLIST");
    terminate(p, s);
    char *name = p.b + n;
    s++;
    while (s < p.n && is_ws(p.b[s])) s++;
    char type = starts(p, s, "CDATA") ? ' ' : '*';
    if (starts(p, s, "NOTATION")) {
      s += 8;
      while (s < p.n && is_ws(p.b[s])) s++;
    }
    if (ch(p, s) == '(') {
      s = find_char(p, s, ')');
      if (s == NPOS) return fail(p, line, "malformed <!ATTLIST");
    } else {
      while (s < p.n && !is_ws(p.b[s])) s++;
    }
    while (s < p.n && (is_ws(p.b[s]) || p.b[s] == ')')) s++;
    if (starts(p, s, "#FIXED")) {
      s += 6;
      while (s < p.n && is_ws(p.b[s])) s++;
    }
    char *value = nullptr;
    bool owned = false;
    if (ch(p, s) == '#') {  // #REQUIRED or #IMPLIED: no default
      while (s + 1 < p.n && !is_ws(p.b[s + 1]) && p.b[s + 1] != '>') s++;
      if (type == ' ') continue;  // a CDATA attribute without default needs no entry
    } else if (ch(p, s) == '"' || ch(p, s) == '\'') {
      size_t v = s + 1;
      size_t e = find_char(p, v, p.b[s]);
      if (e == NPOS) return fail(p, line, "malformed <!ATTLIST");
      int value_line = line_at(p, v);
      terminate(p, e);
      s = e;
      if (!decode(p, p.b + v, e - v, type, value_line, &value, &owned)) return false;
    } else {
      return fail(p, line, "malformed <!ATTLIST");
    }
    if (!add_attr_default(p, tag, name, value, type, owned)) return false;
  }
  *ip = s;
  return true;
}

// The internal subset, from start to the ']' at end.
bool internal_subset(parser &p, size_t start, size_t end) {
  terminate(p, end);
  size_t saved_n = p.n;
  p.n = end;
  bool ok = true;
  size_t i = start;
  while (ok && i < p.n) {
    while (i < p.n && p.b[i] != '<' && p.b[i] != '%') i++;
    if (i >= p.n) break;
    bool stop = false;
    if (starts(p, i, "<!ENTITY")) {
      ok = entity_declaration(p, &i, &stop);
    } else if (starts(p, i, "<!ATTLIST")) {
      ok = attlist_declaration(p, &i);
    } else if (starts(p, i, "<!--")) {
      size_t e = find(p, i + 4, "-->");
      if (e == NPOS) stop = true;
      else i = e + 3;
    } else if (starts(p, i, "<?")) {
      size_t e = find(p, i + 2, "?>");
      if (e == NPOS) stop = true;
      else {
        ok = processing_instruction(p, i + 2, e - (i + 2));
        i = e + 2;
      }
    } else if (p.b[i] == '<') {  // other declarations are skipped
      size_t e = find_char(p, i, '>');
      if (e == NPOS) stop = true;
      else i = e + 1;
    } else {
      // A parameter entity reference: what it holds is not read, so the
      // declarations after it must not be used either, unless the document
      // said it is standalone.
      i++;
      if (!p.root->standalone) stop = true;
    }
    if (stop) break;
  }
  p.n = saved_n;
  for (int k = 0; k < p.pe_count; k++)
    if (p.pe[k].owned) heap_free(p.pe[k].value);
  heap_free(p.pe);
  p.pe = nullptr;
  p.pe_count = 0;
  return ok;
}

// "<!DOCTYPE" with i at the '!'; leaves i at its '>'.
bool doctype(parser &p, size_t *ip) {
  size_t j = *ip + 8;
  while (j < p.n && p.b[j] != '>' && p.b[j] != '[') j++;
  if (j >= p.n) return fail(p, p.tag_line, "unclosed <!DOCTYPE");
  if (p.b[j] == '[') {
    size_t open = j;
    size_t k = j + 1;
    size_t close = NPOS;
    while (close == NPOS) {
      if (k >= p.n) return fail(p, p.tag_line, "unclosed <!DOCTYPE");
      char c = p.b[k];
      if (c == '"' || c == '\'') {
        size_t e = find_char(p, k + 1, c);
        if (e == NPOS) return fail(p, p.tag_line, "unclosed <!DOCTYPE");
        k = e + 1;
      } else if (starts(p, k, "<!--")) {
        size_t e = find(p, k + 4, "-->");
        if (e == NPOS) return fail(p, p.tag_line, "unclosed <!DOCTYPE");
        k = e + 3;
      } else if (c == ']') {
        size_t m = k + 1;
        while (m < p.n && is_ws(p.b[m])) m++;
        if (m < p.n && p.b[m] == '>') {
          close = k;
          j = m;
        } else {
          k++;
        }
      } else {
        k++;
      }
    }
    if (!internal_subset(p, open + 1, close)) return false;
  }
  *ip = j;
  return true;
}

// ---- the document -----------------------------------------------------

void parse_document(parser &p) {
  if (p.n == 0) {
    fail(p, 1, "root tag missing");
    return;
  }
  size_t i = 0;
  while (i < p.n && p.b[i] != '<') i++;
  if (i >= p.n) {
    fail(p, line_at(p, i), "root tag missing");
    return;
  }
  size_t d = i;
  for (;;) {
    d = i;  // b[i] is '<'
    p.tag_line = line_at(p, d);
    i++;
    char c = ch(p, i);
    bool ok;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || (c & 0x80) != 0) {
      ok = start_tag(p, &i);
    } else if (c == '/') {
      ok = end_tag(p, &i);
    } else if (starts(p, i, "!--")) {
      size_t e = find(p, i + 3, "--");
      ok = e != NPOS && ch(p, e + 2) == '>';
      if (ok) i = e + 2;
      else fail(p, p.tag_line, "unclosed <!--");
    } else if (starts(p, i, "![CDATA[")) {
      size_t e = find(p, i + 8, "]]>");
      if (e == NPOS) {
        ok = fail(p, p.tag_line, "unclosed <![CDATA[");
      } else {
        ok = char_content(p, i + 8, e - (i + 8), 'c');
        i = e + 2;
      }
    } else if (starts(p, i, "!DOCTYPE")) {
      ok = doctype(p, &i);
    } else if (c == '?') {
      size_t e = find(p, i + 1, "?>");
      if (e == NPOS) {
        ok = fail(p, p.tag_line, "unclosed <?");
      } else {
        ok = processing_instruction(p, i + 1, e - (i + 1));
        i = e + 1;
      }
    } else {
      ok = fail(p, p.tag_line, "unexpected <");
    }
    if (!ok) return;
    // i is at the '>' that ends the markup.
    terminate(p, i);
    d = ++i;
    if (i >= p.n) break;
    if (p.b[i] != '<') {
      while (i < p.n && p.b[i] != '<') i++;
      if (i >= p.n) break;  // text after the last markup is no element's content
      if (!char_content(p, d, i - d, '&')) return;
    }
  }
  if (p.cur == nullptr) return;
  if (p.cur->name == nullptr) fail(p, line_at(p, d), "root tag missing");
  else fail(p, line_at(p, d), "unclosed tag <%s>", p.cur->name);
}

// CR LF and lone CR become LF; returns the new length.
size_t normalise_line_ends(char *text, size_t length) {
  size_t w = 0;
  for (size_t r = 0; r < length; r++) {
    if (text[r] == '\r') {
      text[w++] = '\n';
      if (r + 1 < length && text[r + 1] == '\n') r++;
    } else {
      text[w++] = text[r];
    }
  }
  return w;
}

}  // namespace

xml_node *xml_api_parse_str(char *text, size_t length) {
  if (text == nullptr) return nullptr;
  length = strnlen(text, length);
  size_t normalised = normalise_line_ends(text, length);
  if (normalised < length) text[normalised] = '\0';
  xml_node *top = xml_api_document_alloc();
  if (top == nullptr) {
    logger_print(LOG_DEBUG, "XML_API_EZXML: memory allocation error (line %d)\n", __LINE__);
    return nullptr;
  }
  parser p{};
  p.b = text;
  p.n = normalised;
  p.top = top;
  p.root = top->root;
  p.cur = top;
  p.line_no = 1;
  p.root->source = text;
  p.root->source_length = normalised;
  parse_document(p);
  for (int k = 0; k < p.pe_count; k++)
    if (p.pe[k].owned) heap_free(p.pe[k].value);
  heap_free(p.pe);
  if (p.nomem) {
    xml_api_free(top);
    return nullptr;
  }
  return top;
}

xml_node *xml_api_parse_buffer(XML_DOC_INFO *info) {
  if (info == nullptr || info->data == nullptr) return nullptr;
  if (info->read_pos < 0 || info->end_pos < info->read_pos) return nullptr;
  int start = info->read_pos;
  int length = info->end_pos - info->read_pos;
  if (info->state == XML_DOC_COMPLETE) {
    if (info->element_start < info->read_pos || info->element_length < 0 ||
        info->element_length > info->end_pos - info->element_start)
      return nullptr;
    start = info->element_start;
    length = info->element_length;
  }
  info->read_pos = start + length;
  info->scan_pos = start + length;
  info->state = XML_DOC_FIND_OPEN;
  return xml_api_parse_str(info->data + start, size_t(length));
}
