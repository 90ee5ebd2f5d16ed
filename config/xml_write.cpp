// XML serialisers: a node and everything below it as text, plain or
// indented. Texts and attribute values are escaped ('&', '<', '>'; in
// values also '"', tab, line feed and carriage return as character
// references), attributes written in double quotes, DOCTYPE defaults that
// a node does not override added, children placed at their offsets in
// their parent's text, and a document's processing instructions written
// before ("<?%s%s%s?>\n") or after ("\n<?%s%s%s?>") the root element.
//
// The walk is iterative (child, ordered and parent links), so a deep tree
// cannot exhaust the stack.
#include <cstring>

#include "config/xml.h"
#include "core/heap/heap.h"
#include "core/log/logger.h"

namespace {

// Output into a fixed buffer: len counts every character, only those that
// fit (with the NUL) are stored.
struct writer {
  char *buf;
  size_t cap;
  size_t len;
};

void put(writer &w, char c) {
  if (w.len + 1 < w.cap) w.buf[w.len] = c;
  w.len++;
}

void put_string(writer &w, const char *s) {
  while (*s != '\0') put(w, *s++);
}

// At most length characters of s (fewer at a NUL), escaped.
void put_escaped(writer &w, const char *s, size_t length, bool attribute) {
  for (size_t i = 0; i < length && s[i] != '\0'; i++) {
    char c = s[i];
    switch (c) {
      case '&': put_string(w, "&amp;"); break;
      case '<': put_string(w, "&lt;"); break;
      case '>': put_string(w, "&gt;"); break;
      case '"': attribute ? put_string(w, "&quot;") : put(w, c); break;
      case '\t': attribute ? put_string(w, "&#x9;") : put(w, c); break;
      case '\n': attribute ? put_string(w, "&#xA;") : put(w, c); break;
      case '\r': attribute ? put_string(w, "&#xD;") : put(w, c); break;
      default: put(w, c); break;
    }
  }
}

void put_tabs(writer &w, int depth) {
  for (int i = 0; i < depth; i++) put(w, '\t');
}

void put_attribute(writer &w, const char *name, const char *value) {
  put(w, ' ');
  put_string(w, name);
  put_string(w, "=\"");
  put_escaped(w, value, SIZE_MAX, true);
  put(w, '"');
}

const xml_root *document_of(const xml_node *node) {
  while (node->parent != nullptr) node = node->parent;
  return node->root;
}

void start_tag(writer &w, const xml_node *node, const xml_root *doc) {
  put(w, '<');
  put_string(w, node->name);
  for (int i = 0; node->attr[i] != nullptr; i += 2) {
    bool repeated = false;  // only the first of a repeated name counts
    for (int j = 0; j < i && !repeated; j += 2) repeated = strcmp(node->attr[j], node->attr[i]) == 0;
    if (!repeated) put_attribute(w, node->attr[i], node->attr[i + 1]);
  }
  for (int i = 0; doc != nullptr && i < doc->attlist_count; i++) {
    const xml_attlist &list = doc->attlists[i];
    if (strcmp(list.tag, node->name) != 0) continue;
    for (int j = 0; j < list.count; j++) {
      const xml_attr_default &d = list.attrs[j];
      if (d.value == nullptr) continue;
      bool present = false;
      for (int k = 0; node->attr[k] != nullptr && !present; k += 2) present = strcmp(node->attr[k], d.name) == 0;
      if (!present) put_attribute(w, d.name, d.value);
    }
    break;
  }
  put(w, '>');
}

void end_tag(writer &w, const xml_node *node) {
  put_string(w, "</");
  put_string(w, node->name);
  put(w, '>');
}

// An offset into text, kept within it.
size_t clamp(const char *text, size_t off) {
  size_t length = strlen(text);
  return off < length ? off : length;
}

bool blank_text(const char *s, size_t length) {
  for (size_t i = 0; i < length && s[i] != '\0'; i++)
    if (s[i] != ' ' && s[i] != '\t' && s[i] != '\n' && s[i] != '\r') return false;
  return true;
}

// Text between children of the indented form: on its own line, trimmed;
// nothing when it is blank.
void put_text_line(writer &w, const char *s, size_t length, int depth) {
  size_t end = 0;
  while (end < length && s[end] != '\0') end++;
  size_t start = 0;
  while (start < end && (s[start] == ' ' || s[start] == '\t' || s[start] == '\n' || s[start] == '\r')) start++;
  while (end > start && (s[end - 1] == ' ' || s[end - 1] == '\t' || s[end - 1] == '\n' || s[end - 1] == '\r')) end--;
  if (start == end) return;
  put_tabs(w, depth);
  put_escaped(w, s + start, end - start, false);
  put_string(w, "\r\n");
}

// Text of parent from offset from to offset to.
void put_between(writer &w, const xml_node *parent, size_t from, size_t to, bool indent, int depth) {
  from = clamp(parent->txt, from);
  to = clamp(parent->txt, to);
  if (to <= from) return;
  if (indent) put_text_line(w, parent->txt + from, to - from, depth);
  else put_escaped(w, parent->txt + from, to - from, false);
}

void write_element(writer &w, const xml_node *top, const xml_root *doc, bool indent) {
  const xml_node *n = top;
  int depth = 0;
  for (;;) {
    if (indent) put_tabs(w, depth);
    start_tag(w, n, doc);
    if (n->child != nullptr) {
      if (indent) put_string(w, "\r\n");
      put_between(w, n, 0, n->child->off, indent, depth + 1);
      n = n->child;
      depth++;
      continue;
    }
    if (indent && !blank_text(n->txt, SIZE_MAX)) put_escaped(w, n->txt, SIZE_MAX, false);
    else if (!indent) put_escaped(w, n->txt, SIZE_MAX, false);
    end_tag(w, n);
    if (indent) put_string(w, "\r\n");
    // Up until an element has a next child.
    while (n != top) {
      const xml_node *parent = n->parent;
      if (n->ordered != nullptr) {
        put_between(w, parent, n->off, n->ordered->off, indent, depth);
        n = n->ordered;
        break;
      }
      put_between(w, parent, n->off, SIZE_MAX, indent, depth);
      n = parent;
      depth--;
      if (indent) put_tabs(w, depth);
      end_tag(w, n);
      if (indent) put_string(w, "\r\n");
    }
    if (n == top) return;
  }
}

void write_instructions(writer &w, const xml_root *doc, char placement) {
  for (int i = 0; i < doc->pi_count; i++) {
    const xml_pi &pi = doc->pis[i];
    for (int j = 0; j < pi.count; j++) {
      if (pi.placement[j] != placement) continue;
      const char *text = pi.instructions[j];
      if (placement == '>') put(w, '\n');
      put_string(w, "<?");
      put_string(w, pi.target);
      if (text[0] != '\0') put(w, ' ');
      put_string(w, text);
      put_string(w, "?>");
      if (placement == '<') put(w, '\n');
    }
  }
}

char *serialise(xml_node *node, int buffer_length, int log_flag, bool indent) {
  if (node == nullptr || node->magic != XML_NODE_MAGIC || buffer_length <= 0) return nullptr;
  auto *buffer = static_cast<char *>(heap_malloc(size_t(buffer_length)));
  if (buffer == nullptr) {
    logger_print(LOG_DEBUG, "XML_API_EZXML: memory allocation error (line %d)\n", __LINE__);
    return nullptr;
  }
  writer w{buffer, size_t(buffer_length), 0};
  if (node->name != nullptr) {
    // Only a whole document brings its processing instructions.
    const xml_root *doc = document_of(node);
    const xml_root *own = node->parent == nullptr ? node->root : nullptr;
    if (own != nullptr) write_instructions(w, own, '<');
    write_element(w, node, doc, indent);
    if (own != nullptr) write_instructions(w, own, '>');
  }
  if (log_flag)
    logger_print(LOG_DEBUG, "XML_API_EZXML: string length %d, buffer length %d\n",
                 w.len > size_t(INT32_MAX) ? INT32_MAX : int(w.len), buffer_length);
  if (w.len + 1 > w.cap) {  // it did not fit: a cut document would not be XML
    heap_free(buffer);
    return nullptr;
  }
  buffer[w.len] = '\0';
  return buffer;
}

}  // namespace

char *xml_api_to_string(xml_node *node, int buffer_length, int log_flag) {
  return serialise(node, buffer_length, log_flag, false);
}

char *xml_api_to_string_indented(xml_node *node, int buffer_length, int log_flag) {
  return serialise(node, buffer_length, log_flag, true);
}
