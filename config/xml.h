// XML documents exchanged with other units and clients (alarm reports,
// metadata, documents that scripts build): a small DOM with a parser that
// turns a text into a node tree in place, two serialisers, node accessors
// and editors (XML_API_EZXML), and a streaming helper that finds complete
// elements in a receive buffer (XML_DOC). The script functions xml_doc_*
// call these operations.
//
// Tree links. Every child of a parent is on three lists:
//   ordered  - all children in document order, starting at parent->child;
//   next     - the following child with the same name;
//   sibling  - on the first child of each name only: the first child of the
//              next name, the names in the order of their first child.
// parent->child is the first child in document order, which is also the
// first child of its name, so it starts both the ordered and the sibling
// list. `off` is the child's position in the parent's text: serialising
// writes the parent's text around its children at these offsets.
//
// Ownership. A parsed tree points into the parsed buffer (names, attribute
// names and values, texts are terminated inside it), so the buffer must stay
// alive, and unmoved, while the tree lives. Strings that parsing had to
// build (texts joined around children, values with entities expanded) and
// every string given to the editors are copies on the system heap, owned by
// their node: XML_FLAG_TEXT and XML_FLAG_NAME mark an owned text and name,
// attr_own marks owned attribute strings, and XML_FLAG_ATTR is set on a
// node that has any. xml_api_free releases exactly what is owned.
//
// Not thread-safe: a tree and a XML_DOC_INFO record belong to one thread at
// a time.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t XML_NODE_MAGIC = 0x584D4C4E;  // "XMLN", while the node lives
constexpr uint32_t XML_NODE_DEAD = 0x584D4C44;   // "XMLD", written when it is freed

// Ownership flags of a node (`flags`).
constexpr uint32_t XML_FLAG_ATTR = 32;   // some attribute strings are owned (attr_own)
constexpr uint32_t XML_FLAG_TEXT = 64;   // txt is owned
constexpr uint32_t XML_FLAG_NAME = 128;  // name is owned

// Bits of attr_own, one byte per attribute.
constexpr uint8_t XML_OWN_NAME = 1;
constexpr uint8_t XML_OWN_VALUE = 2;

constexpr int XML_ERROR_LEN = 128;  // error text of a root, with its NUL

// Limits on DOCTYPE entities. A reference inside an entity's value is
// expanded in turn; references may nest at most XML_ENTITY_DEPTH_MAX deep,
// and one document may spend at most XML_ENTITY_EXPANSION_MAX units on
// expansion (one per byte produced from an entity and one per reference),
// so a small document cannot make the parser build a huge text.
constexpr int XML_ENTITY_DEPTH_MAX = 16;
constexpr size_t XML_ENTITY_EXPANSION_MAX = 1048576;

struct xml_root;

struct xml_node {
  uint32_t magic;     // XML_NODE_MAGIC
  char *name;         // tag name; NULL on a parsed root before its first tag
  char **attr;        // name, value, name, value, ..., NULL
  uint8_t *attr_own;  // XML_OWN_* per attribute; NULL when there are none
  char *txt;          // character content ("" when none)
  size_t off;         // position in the parent's txt
  xml_node *next;     // next child of the parent with the same name
  xml_node *sibling;  // first child of the next name (first of a name only)
  xml_node *ordered;  // next child of the parent in document order
  xml_node *child;    // first child
  xml_node *parent;
  uint32_t flags;     // XML_FLAG_*
  xml_root *root;     // the document record, on a document's top node only
};

// A general or parameter entity of the DOCTYPE.
struct xml_entity {
  char *name;     // without '&', '%' or ';'
  char *value;    // replacement text (character references already decoded)
  uint8_t owned;  // value is on the heap
};

// One attribute default of an <!ATTLIST.
struct xml_attr_default {
  char *name;
  char *value;    // NULL: no default (#REQUIRED, #IMPLIED of a non-CDATA type)
  char type;      // ' ' for CDATA, '*' for other types (white space collapsed)
  uint8_t owned;  // value is on the heap
};

struct xml_attlist {
  char *tag;
  xml_attr_default *attrs;
  int count;
};

// The processing instructions of one target.
struct xml_pi {
  char *target;
  char **instructions;
  char *placement;  // per instruction: '<' before the root element, '>' after
  int count;
};

// What a document keeps besides its top node.
struct xml_root {
  const char *source;  // the buffer parsed in place (not owned); NULL when built
  size_t source_length;
  xml_entity *entities;
  int entity_count;
  xml_attlist *attlists;
  int attlist_count;
  xml_pi *pis;
  int pi_count;
  int standalone;    // the xml declaration said standalone="yes"
  size_t expansion;  // entity expansion spent while parsing
  char err[XML_ERROR_LEN];  // "" when the parse succeeded
};

// Receive-buffer record of the streaming helper.
constexpr int XML_DOC_NAME_MAX = 63;  // element name, characters

// Search states.
constexpr int XML_DOC_FIND_OPEN = 0;   // looking for the open text "<name"
constexpr int XML_DOC_FIND_END = 1;    // looking for the '>' of the start tag
constexpr int XML_DOC_FIND_CLOSE = 2;  // looking for the close text "</name>"
constexpr int XML_DOC_COMPLETE = 3;    // a whole element lies in the buffer

struct XML_DOC_INFO {
  char *data;      // the receive buffer
  int read_pos;    // start of the unread part
  int end_pos;     // end of the received data
  char open_text[XML_DOC_NAME_MAX + 2];   // "<%s"
  char close_text[XML_DOC_NAME_MAX + 4];  // "</%s>"
  int state;       // XML_DOC_*
  int element_start;   // the found element, when state is XML_DOC_COMPLETE
  int element_length;
  int scan_pos;    // where the search goes on
};

// ---- parsing ---------------------------------------------------------------

// Parses length bytes of text in place (they are changed; a NUL ends the
// text early). Returns the root, whose error text (xml_api_error) is "" on
// success; on a syntax error the tree built up to that point. NULL for a
// NULL text or when memory runs out.
xml_node *xml_api_parse_str(char *text, size_t length);
// Parses the unread part of a receive buffer: the element that
// xml_doc_find_element found, or else everything from read_pos to end_pos.
// The parsed bytes count as read afterwards. NULL for a bad record.
xml_node *xml_api_parse_buffer(XML_DOC_INFO *info);
// The error text of node's document: "" when none or for a NULL node.
const char *xml_api_error(xml_node *node);

// ---- building --------------------------------------------------------------
//
// Names must be XML names and texts and values XML character data in UTF-8;
// anything else is refused (NULL or -1), so that every document built here
// serialises to well-formed XML.

// A new document whose root element has a copy of name.
xml_node *xml_api_new(const char *name);
// A new child with a copy of name at the end of node's content.
xml_node *xml_api_add_child(xml_node *node, const char *name);
// Moves node (taken off its parent first) to offset 0 of parent's content:
// 0, or -1 for a NULL or dead node, or when node is parent or above it.
int xml_api_insert(xml_node *node, xml_node *parent);
// Takes node off its parent and returns it (a root is returned as it is).
xml_node *xml_api_cut(xml_node *node);
// Frees node and everything below it, taking it off its parent first.
void xml_api_free(xml_node *node);

// ---- reading ---------------------------------------------------------------

xml_node *xml_api_child_first(xml_node *node);
xml_node *xml_api_next(xml_node *node);
xml_node *xml_api_sibling(xml_node *node);
const char *xml_api_name(xml_node *node);  // NULL for a NULL node
const char *xml_api_text(xml_node *node);  // "" for a NULL node
// First child named name.
xml_node *xml_api_child(xml_node *node, const char *name);
// Value of the attribute, or its DOCTYPE default; NULL when it has neither.
const char *xml_api_attr(xml_node *node, const char *name);

// ---- editing ---------------------------------------------------------------

// A copy of text becomes node's content. Returns node, NULL on failure.
xml_node *xml_api_set_text(xml_node *node, const char *text);
// Sets a copy of name to a copy of value, replacing an existing value; a
// NULL value removes the attribute. Returns node, NULL on failure.
xml_node *xml_api_set_attr(xml_node *node, const char *name, const char *value);
// ORs flags into node's flags (XML_FLAG_TEXT and XML_FLAG_NAME hand a heap
// string to the node); returns node.
xml_node *xml_api_set_flags(xml_node *node, uint32_t flags);

// ---- serialising -----------------------------------------------------------
//
// Each returns a new heap buffer of buffer_length bytes holding the
// document (node and everything below; a document's top node also brings
// its processing instructions), or NULL when it does not fit, for a NULL
// node or when memory runs out. With log_flag set the lengths are logged.
// The caller frees the buffer with heap_free.

char *xml_api_to_string(xml_node *node, int buffer_length, int log_flag);
// The same indented for reading: a tab per level, each tag on a line of its
// own ended by "\r\n"; an element holding only text keeps it on the line of
// its tags; text between child elements goes on lines of its own, white
// space around it dropped.
char *xml_api_to_string_indented(xml_node *node, int buffer_length, int log_flag);

// ---- streaming buffer helpers ----------------------------------------------

// Prepares info for finding elements named name in buffer: 1 on success,
// 0 for a NULL record or buffer or a name that is empty, longer than
// XML_DOC_NAME_MAX or not an XML name.
int xml_doc_init_info(XML_DOC_INFO *info, const char *name, char *buffer);
// Drops everything before the first '<' of the unread part, moves the rest
// to the start of the buffer and starts the search again. Any tree parsed
// from the buffer must have been freed. 0, or -1 for a bad record.
int xml_doc_clean_buffer(XML_DOC_INFO *info);
// Adds received bytes (written by the caller at data + end_pos) and goes on
// with the search: 1 when a whole element, from its open text to its close
// text (or an empty-element tag "<name/>"), lies in the buffer, 0 when not
// yet, -1 for a bad record or count.
int xml_doc_find_element(XML_DOC_INFO *info, int received);

// ---- building blocks of the parser and the serialisers ---------------------

// A node with no name, text or attributes.
xml_node *xml_api_node_alloc();
// A top node with an empty document record.
xml_node *xml_api_document_alloc();
// Links a detached node into parent's lists at offset off of its content,
// after every child whose offset is not greater.
void xml_api_link_child(xml_node *parent, xml_node *node, size_t off);
// The DOCTYPE default of attribute name on node's tag, or NULL.
const xml_attr_default *xml_api_attr_default(const xml_node *node, const char *name);

// Script results of the two freeing functions: free and answer 0.
int xml_doc_release(xml_node *node);      // frees a tree
int xml_doc_remove_node(xml_node *node);  // cuts a node out and frees it
