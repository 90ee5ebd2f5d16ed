// XML node tree: allocation and freeing, the three child lists, accessors
// and editors. The parser lives in xml_parse.cpp, the serialisers in
// xml_write.cpp; all three share only what xml.h declares.
#include <cstring>

#include "config/xml.h"
#include "core/heap/heap.h"
#include "core/log/logger.h"
#include "core/util/util.h"

namespace {

char g_empty_text[] = "";          // shared "" of nodes without text; never written
char *g_no_attributes[] = {nullptr};  // shared attribute list of nodes without any

// A live node: non-NULL with its magic. A dead or foreign pointer is logged
// and answered like NULL.
bool node_ok(const xml_node *node) {
  if (node == nullptr) return false;
  if (node->magic != XML_NODE_MAGIC) {
    logger_print(LOG_DEBUG, "XML_API_EZXML: bad node %p\n", static_cast<const void *>(node));
    return false;
  }
  return true;
}

char *copy_string(const char *text) {
  size_t length = strlen(text);
  auto *copy = static_cast<char *>(heap_malloc(length + 1));
  if (copy != nullptr) memcpy(copy, text, length + 1);
  return copy;
}

// XML 1.0 character classes, on Unicode scalar values.
bool is_xml_char(uint32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

bool is_name_start(uint32_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':' || (c >= 0xC0 && c <= 0xD6) ||
         (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x2FF) || (c >= 0x370 && c <= 0x37D) ||
         (c >= 0x37F && c <= 0x1FFF) || (c >= 0x200C && c <= 0x200D) || (c >= 0x2070 && c <= 0x218F) ||
         (c >= 0x2C00 && c <= 0x2FEF) || (c >= 0x3001 && c <= 0xD7FF) || (c >= 0xF900 && c <= 0xFDCF) ||
         (c >= 0xFDF0 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0xEFFFF);
}

bool is_name_char(uint32_t c) {
  return is_name_start(c) || c == '-' || c == '.' || (c >= '0' && c <= '9') || c == 0xB7 ||
         (c >= 0x300 && c <= 0x36F) || (c >= 0x203F && c <= 0x2040);
}

// Runs the UTF-8 text through test, character by character.
template <typename Test>
bool utf8_all(const char *text, Test test) {
  size_t length = strlen(text);
  size_t i = 0;
  while (i < length) {
    uint32_t c = 0;
    int used = util_utf8_decode_char_n(text + i, length - i, &c);
    if (used == 0 || !test(c, i == 0)) return false;
    i += size_t(used);
  }
  return true;
}

bool valid_name(const char *name) {
  if (name == nullptr || name[0] == '\0') return false;
  return utf8_all(name, [](uint32_t c, bool first) { return first ? is_name_start(c) : is_name_char(c); });
}

bool valid_text(const char *text) {
  return text != nullptr && utf8_all(text, [](uint32_t c, bool) { return is_xml_char(c); });
}

xml_node *node_alloc() {
  auto *node = static_cast<xml_node *>(heap_calloc(1, sizeof(xml_node)));
  if (node == nullptr) return nullptr;
  node->magic = XML_NODE_MAGIC;
  node->attr = g_no_attributes;
  node->txt = g_empty_text;
  return node;
}

void root_free(xml_root *root) {
  for (int i = 0; i < root->entity_count; i++)
    if (root->entities[i].owned) heap_free(root->entities[i].value);
  heap_free(root->entities);
  for (int i = 0; i < root->attlist_count; i++) {
    xml_attlist &list = root->attlists[i];
    for (int j = 0; j < list.count; j++)
      if (list.attrs[j].owned) heap_free(list.attrs[j].value);
    heap_free(list.attrs);
  }
  heap_free(root->attlists);
  for (int i = 0; i < root->pi_count; i++) {
    heap_free(root->pis[i].instructions);
    heap_free(root->pis[i].placement);
  }
  heap_free(root->pis);
  heap_free(root);
}

int attribute_count(const xml_node *node) {
  int count = 0;
  while (node->attr[2 * count] != nullptr) count++;
  return count;
}

// Frees what the node owns and the node itself (not its children).
void node_release(xml_node *node) {
  if (node->flags & XML_FLAG_NAME) heap_free(node->name);
  if ((node->flags & XML_FLAG_TEXT) && node->txt != g_empty_text) heap_free(node->txt);
  if (node->attr != g_no_attributes) {
    int count = attribute_count(node);
    for (int i = 0; i < count && node->attr_own != nullptr; i++) {
      if (node->attr_own[i] & XML_OWN_NAME) heap_free(node->attr[2 * i]);
      if (node->attr_own[i] & XML_OWN_VALUE) heap_free(node->attr[2 * i + 1]);
    }
    heap_free(node->attr);
    heap_free(node->attr_own);
  }
  if (node->root != nullptr) root_free(node->root);
  node->magic = XML_NODE_DEAD;
  heap_free(node);
}

bool same_name(const xml_node *a, const xml_node *b) {
  return a->name != nullptr && b->name != nullptr && strcmp(a->name, b->name) == 0;
}

// Puts the first child of a name (head) into the sibling list that starts
// at *chain, at its place in document order (the ordered list from first).
void chain_insert(xml_node **chain, xml_node *first, xml_node *head) {
  xml_node *previous = nullptr;
  xml_node *s = *chain;
  for (xml_node *o = first; o != nullptr && o != head; o = o->ordered) {
    if (o == s) {
      previous = s;
      s = s->sibling;
    }
  }
  if (previous != nullptr) {
    head->sibling = previous->sibling;
    previous->sibling = head;
  } else {
    head->sibling = *chain;
    *chain = head;
  }
}

// The first child named like node, and the name before it on the sibling
// list.
xml_node *find_group(xml_node *chain, const xml_node *node, xml_node **previous_head) {
  *previous_head = nullptr;
  xml_node *g = chain;
  while (g != nullptr && !same_name(g, node)) {
    *previous_head = g;
    g = g->sibling;
  }
  return g;
}

// Takes node off its parent's three lists.
void unlink_child(xml_node *node) {
  xml_node *parent = node->parent;
  if (parent == nullptr) return;
  xml_node *first = parent->child;
  xml_node *chain = first;
  if (first == node) {
    first = node->ordered;
  } else {
    xml_node *c = first;
    while (c->ordered != node) c = c->ordered;
    c->ordered = node->ordered;
  }
  xml_node *previous_head;
  xml_node *g = find_group(chain, node, &previous_head);
  if (g == node) {
    if (previous_head != nullptr)
      previous_head->sibling = node->sibling;
    else
      chain = node->sibling;
    if (node->next != nullptr) {  // the next of the name now heads it
      node->next->sibling = nullptr;
      chain_insert(&chain, first, node->next);
    }
  } else if (g != nullptr) {
    xml_node *c = g;
    while (c->next != node) c = c->next;
    c->next = node->next;
  }
  parent->child = first;
  node->parent = node->ordered = node->sibling = node->next = nullptr;
}

bool frees_attribute(const xml_node *node, int index, uint8_t bit) {
  return node->attr_own != nullptr && (node->attr_own[index] & bit);
}

}  // namespace

// Links a detached node into parent's lists at offset off: after every
// child whose offset is not greater. Used by the parser and the editors.
void xml_api_link_child(xml_node *parent, xml_node *node, size_t off) {
  node->next = node->sibling = node->ordered = nullptr;
  node->off = off;
  node->parent = parent;
  xml_node *first = parent->child;
  if (first == nullptr) {
    parent->child = node;
    return;
  }
  xml_node *chain = first;
  if (first->off > off) {
    node->ordered = first;
    first = node;
  } else {
    xml_node *c = first;
    while (c->ordered != nullptr && c->ordered->off <= off) c = c->ordered;
    node->ordered = c->ordered;
    c->ordered = node;
  }
  xml_node *previous_head;
  xml_node *g = find_group(chain, node, &previous_head);
  bool g_first = false;  // g comes before node in document order
  if (g != nullptr) {
    for (xml_node *o = first; o != nullptr; o = o->ordered) {
      if (o == g) {
        g_first = true;
        break;
      }
      if (o == node) break;
    }
  }
  if (g_first) {
    xml_node *before = g;
    for (xml_node *o = g->ordered; o != node; o = o->ordered)
      if (same_name(o, node)) before = o;
    node->next = before->next;
    before->next = node;
  } else {
    if (g != nullptr) {  // node becomes the first of its name
      if (previous_head != nullptr)
        previous_head->sibling = g->sibling;
      else
        chain = g->sibling;
      g->sibling = nullptr;
      node->next = g;
    }
    chain_insert(&chain, first, node);
  }
  parent->child = first;
}

// A node with nothing in it (the parser's building block).
xml_node *xml_api_node_alloc() { return node_alloc(); }

// A top node with an empty document record.
xml_node *xml_api_document_alloc() {
  xml_node *node = node_alloc();
  if (node == nullptr) return nullptr;
  node->root = static_cast<xml_root *>(heap_calloc(1, sizeof(xml_root)));
  if (node->root == nullptr) {
    node_release(node);
    return nullptr;
  }
  return node;
}

const char *xml_api_error(xml_node *node) {
  if (!node_ok(node)) return "";
  while (node->parent != nullptr) node = node->parent;
  return node->root != nullptr ? node->root->err : "";
}

xml_node *xml_api_new(const char *name) {
  if (!valid_name(name)) return nullptr;
  xml_node *node = xml_api_document_alloc();
  if (node == nullptr) return nullptr;
  node->name = copy_string(name);
  if (node->name == nullptr) {
    node_release(node);
    return nullptr;
  }
  node->flags |= XML_FLAG_NAME;
  return node;
}

xml_node *xml_api_add_child(xml_node *node, const char *name) {
  if (!node_ok(node) || !valid_name(name)) return nullptr;
  xml_node *child = node_alloc();
  if (child == nullptr) return nullptr;
  child->name = copy_string(name);
  if (child->name == nullptr) {
    node_release(child);
    return nullptr;
  }
  child->flags |= XML_FLAG_NAME;
  xml_api_link_child(node, child, strlen(node->txt));
  return child;
}

int xml_api_insert(xml_node *node, xml_node *parent) {
  if (!node_ok(node) || !node_ok(parent) || node->name == nullptr) return -1;
  for (xml_node *p = parent; p != nullptr; p = p->parent)
    if (p == node) return -1;  // would make a loop
  unlink_child(node);
  xml_api_link_child(parent, node, 0);
  return 0;
}

xml_node *xml_api_cut(xml_node *node) {
  if (!node_ok(node)) return nullptr;
  unlink_child(node);
  return node;
}

void xml_api_free(xml_node *node) {
  if (!node_ok(node)) return;
  unlink_child(node);
  // Depth first without recursion, so that deep trees cannot exhaust the
  // stack: always free the first child before its parent.
  xml_node *n = node;
  for (;;) {
    while (n->child != nullptr) n = n->child;
    xml_node *parent = n == node ? nullptr : n->parent;
    if (parent != nullptr) parent->child = n->ordered;
    node_release(n);
    if (parent == nullptr) break;
    n = parent;
  }
}

xml_node *xml_api_child_first(xml_node *node) { return node_ok(node) ? node->child : nullptr; }
xml_node *xml_api_next(xml_node *node) { return node_ok(node) ? node->next : nullptr; }
xml_node *xml_api_sibling(xml_node *node) { return node_ok(node) ? node->sibling : nullptr; }
const char *xml_api_name(xml_node *node) { return node_ok(node) ? node->name : nullptr; }
const char *xml_api_text(xml_node *node) { return node_ok(node) ? node->txt : ""; }

xml_node *xml_api_child(xml_node *node, const char *name) {
  if (!node_ok(node) || name == nullptr) return nullptr;
  xml_node *c = node->child;
  while (c != nullptr && strcmp(c->name, name) != 0) c = c->sibling;
  return c;
}

// The DOCTYPE default of attribute name on node's tag, if its document has
// one.
const xml_attr_default *xml_api_attr_default(const xml_node *node, const char *name) {
  const xml_node *top = node;
  while (top->parent != nullptr) top = top->parent;
  const xml_root *root = top->root;
  if (root == nullptr || node->name == nullptr) return nullptr;
  for (int i = 0; i < root->attlist_count; i++) {
    const xml_attlist &list = root->attlists[i];
    if (strcmp(list.tag, node->name) != 0) continue;
    for (int j = 0; j < list.count; j++)
      if (strcmp(list.attrs[j].name, name) == 0) return &list.attrs[j];
    return nullptr;
  }
  return nullptr;
}

const char *xml_api_attr(xml_node *node, const char *name) {
  if (!node_ok(node) || name == nullptr) return nullptr;
  for (int i = 0; node->attr[i] != nullptr; i += 2)
    if (strcmp(node->attr[i], name) == 0) return node->attr[i + 1];
  const xml_attr_default *d = xml_api_attr_default(node, name);
  return d != nullptr ? d->value : nullptr;
}

xml_node *xml_api_set_text(xml_node *node, const char *text) {
  if (!node_ok(node) || !valid_text(text)) return nullptr;
  char *copy = copy_string(text);
  if (copy == nullptr) return nullptr;
  if ((node->flags & XML_FLAG_TEXT) && node->txt != g_empty_text) heap_free(node->txt);
  node->txt = copy;
  node->flags |= XML_FLAG_TEXT;
  return node;
}

xml_node *xml_api_set_attr(xml_node *node, const char *name, const char *value) {
  if (!node_ok(node) || !valid_name(name)) return nullptr;
  if (value != nullptr && !valid_text(value)) return nullptr;
  int count = attribute_count(node);
  int found = -1;
  for (int i = 0; i < count && found < 0; i++)
    if (strcmp(node->attr[2 * i], name) == 0) found = i;

  if (value == nullptr) {  // removal
    if (found < 0) return node;
    if (frees_attribute(node, found, XML_OWN_NAME)) heap_free(node->attr[2 * found]);
    if (frees_attribute(node, found, XML_OWN_VALUE)) heap_free(node->attr[2 * found + 1]);
    memmove(node->attr + 2 * found, node->attr + 2 * found + 2, sizeof(char *) * (2 * (count - found - 1) + 1));
    if (node->attr_own != nullptr)
      memmove(node->attr_own + found, node->attr_own + found + 1, size_t(count - found - 1));
    return node;
  }

  char *value_copy = copy_string(value);
  if (value_copy == nullptr) return nullptr;
  if (found >= 0) {
    if (node->attr_own == nullptr) {  // only a parsed list lacks it; never empty here
      node->attr_own = static_cast<uint8_t *>(heap_calloc(size_t(count), 1));
      if (node->attr_own == nullptr) {
        heap_free(value_copy);
        return nullptr;
      }
    }
    if (frees_attribute(node, found, XML_OWN_VALUE)) heap_free(node->attr[2 * found + 1]);
    node->attr[2 * found + 1] = value_copy;
    node->attr_own[found] |= XML_OWN_VALUE;
    node->flags |= XML_FLAG_ATTR;
    return node;
  }

  char *name_copy = copy_string(name);
  auto *own = static_cast<uint8_t *>(heap_malloc(size_t(count) + 1));
  char **list = node->attr == g_no_attributes
                    ? static_cast<char **>(heap_malloc(sizeof(char *) * 3))
                    : static_cast<char **>(heap_realloc(node->attr, sizeof(char *) * size_t(2 * count + 3)));
  if (list != nullptr) node->attr = list;  // the old list is gone once realloc succeeded
  if (name_copy == nullptr || own == nullptr || list == nullptr) {
    heap_free(name_copy);
    heap_free(value_copy);
    heap_free(own);
    if (list != nullptr && count == 0) {
      heap_free(list);
      node->attr = g_no_attributes;
    }
    return nullptr;
  }
  if (node->attr_own != nullptr) memcpy(own, node->attr_own, size_t(count));
  else memset(own, 0, size_t(count));
  heap_free(node->attr_own);
  node->attr_own = own;
  list[2 * count] = name_copy;
  list[2 * count + 1] = value_copy;
  list[2 * count + 2] = nullptr;
  own[count] = XML_OWN_NAME | XML_OWN_VALUE;
  node->flags |= XML_FLAG_ATTR;
  return node;
}

xml_node *xml_api_set_flags(xml_node *node, uint32_t flags) {
  if (!node_ok(node)) return nullptr;
  node->flags |= flags;
  return node;
}

int xml_doc_release(xml_node *node) {
  xml_api_free(node);
  return 0;
}

int xml_doc_remove_node(xml_node *node) {
  xml_api_free(xml_api_cut(node));
  return 0;
}
