// The XML node tree, parser and serialisers: exact error texts, entity
// handling and its limits, the three child lists under editing, the
// builder's output checked by xmllint, and the parser checked against
// xmllint's canonical form for documents inside the accepted syntax.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "config/xml.h"
#include "core/heap/heap.h"

namespace {

// Every test must give back all it took from the system heap.
class XmlApi : public ::testing::Test {
 protected:
  // The fill level of the heap is noted before the test body and compared after it. By then the
  // body's locals, such as parsed documents, are destroyed, so whatever remains was not given
  // back.
  void SetUp() override { in_use_ = heap_mallinfo().uordblks; }
  void TearDown() override { EXPECT_EQ(heap_mallinfo().uordblks, in_use_) << "heap blocks left behind"; }

 private:
  uint32_t in_use_ = 0;
};

// A parsed document and the buffer it lives in.
struct parsed {
  // The parser works inside this buffer and overwrites parts of it, which is why the input is
  // copied. The buffer must live as long as the tree; the destructor frees the tree first, and the
  // vector goes after it.
  std::vector<char> text;
  xml_node *root = nullptr;
  explicit parsed(const std::string &s) : text(s.begin(), s.end()) {
    text.push_back('\0');
    // The length passed leaves out the NUL appended above.
    root = xml_api_parse_str(text.data(), s.size());
  }
  ~parsed() { xml_api_free(root); }
  // A copy would hold the same root, and both destructors would free it.
  parsed(const parsed &) = delete;
  parsed &operator=(const parsed &) = delete;
  std::string error() const { return xml_api_error(root); }
};

// The limit of 1 << 22 is 4194304 bytes, well above what the largest test writes. A null result
// becomes a text that no test expects, so it fails a comparison instead of crashing. The string
// comes from the system heap and is freed here; otherwise the fixture would report it.
std::string serialise(xml_node *node, bool indent = false) {
  char *s = indent ? xml_api_to_string_indented(node, 1 << 22, 0) : xml_api_to_string(node, 1 << 22, 0);
  if (s == nullptr) return "<NULL>";
  std::string out(s);
  heap_free(s);
  return out;
}

// ---- the tools that judge ------------------------------------------------

bool have_xmllint() { return access("/usr/bin/xmllint", X_OK) == 0 || system("command -v xmllint >/dev/null 2>&1") == 0; }

// A macro and not a function, because GTEST_SKIP returns from the function it is written in, which
// has to be the test itself.
#define NEED_XMLLINT()                                                                             \
  do {                                                                                             \
    if (!have_xmllint()) GTEST_SKIP() << "xmllint is not installed (Debian package libxml2-utils)"; \
  } while (0)

// The file exists for as long as the object does, so the object must stay in scope until the
// command that reads the path has ended.
struct temp_file {
  std::string path;
  explicit temp_file(const std::string &content) {
    char name[] = "/tmp/test_xml_XXXXXX";
    int fd = mkstemp(name);
    path = name;
    if (fd >= 0) {
      ssize_t written = write(fd, content.data(), content.size());
      (void)written;
      close(fd);
    }
  }
  ~temp_file() { unlink(path.c_str()); }
};

// Runs a command; its exit status and standard output.
int run(const std::string &command, std::string *out) {
  FILE *pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  char chunk[4096];
  size_t n;
  if (out) out->clear();
  // The pipe is read to its end even when the caller wants no output, so the command can finish
  // writing before pclose waits for it.
  while ((n = fread(chunk, 1, sizeof(chunk), pipe)) > 0)
    if (out) out->append(chunk, n);
  int status = pclose(pipe);
  // A command ended by a signal has no exit status and counts as -1, like one that could not be
  // started.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// xmllint --noout on the text; its messages when it refuses it.
::testing::AssertionResult well_formed(const std::string &xml) {
  temp_file f(xml);
  std::string messages;
  // xmllint writes its messages to standard error, and run collects only standard output, hence
  // the redirection.
  int status = run("xmllint --noout " + f.path + " 2>&1", &messages);
  if (status == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "xmllint refused:\n" << xml << "\n" << messages;
}

// The canonical form evens out differences that carry no meaning, such as quote style, attribute
// order, empty element tags and expanded entities, so two spellings of one document can be
// compared as strings. Messages are dropped to keep them out of that text.
std::string canonical(const std::string &xml) {
  temp_file f(xml);
  std::string out;
  if (run("xmllint --c14n " + f.path + " 2>/dev/null", &out) != 0) return "<xmllint failed>";
  return out;
}

// ---- list invariants -----------------------------------------------------

// Checks the ordered, next and sibling lists of every element below node
// against what the ordered list says they must be.
::testing::AssertionResult lists_consistent(const xml_node *node) {
  // A list of nodes still to visit replaces recursion, so the depth of the tree does not matter to
  // the call stack.
  std::vector<const xml_node *> pending{node};
  while (!pending.empty()) {
    const xml_node *p = pending.back();
    pending.pop_back();
    std::vector<const xml_node *> order;
    size_t last_off = 0;
    for (const xml_node *c = p->child; c != nullptr; c = c->ordered) {
      if (c->parent != p) return ::testing::AssertionFailure() << "wrong parent under " << p->name;
      // Equal offsets are allowed: neighbours with no text between them share one.
      if (c->off < last_off) return ::testing::AssertionFailure() << "offsets out of order under " << p->name;
      last_off = c->off;
      order.push_back(c);
      pending.push_back(c);
      // Ends the walk when a damaged list leads back into itself. No tree given to this function
      // comes near that many children of one parent.
      if (order.size() > 100000) return ::testing::AssertionFailure() << "ordered list loops";
    }
    // Expected groups: names in the order of their first child.
    std::vector<std::string> names;
    // For children a1 b a2 the names are a, b and the groups are a: a1 a2 and b: b. The sibling
    // list must then be a1 to b, the next list a1 to a2, and a2 must have no sibling link.
    std::map<std::string, std::vector<const xml_node *>> groups;
    for (const xml_node *c : order) {
      if (!groups.count(c->name)) names.push_back(c->name);
      groups[c->name].push_back(c);
    }
    const xml_node *s = p->child;
    for (const std::string &name : names) {
      const auto &g = groups[name];
      // This also catches a sibling list that ends too early, since a null s differs from g[0];
      // past this line s is not null and can be followed.
      if (s != g[0]) return ::testing::AssertionFailure() << "sibling list wrong at <" << name << "> under " << p->name;
      for (size_t i = 0; i < g.size(); i++) {
        const xml_node *expected_next = i + 1 < g.size() ? g[i + 1] : nullptr;
        if (g[i]->next != expected_next)
          return ::testing::AssertionFailure() << "next list of <" << name << "> wrong under " << p->name;
        if (i > 0 && g[i]->sibling != nullptr)
          return ::testing::AssertionFailure() << "a later <" << name << "> has a sibling link";
      }
      s = s->sibling;
    }
    if (s != nullptr) return ::testing::AssertionFailure() << "sibling list too long under " << p->name;
  }
  return ::testing::AssertionSuccess();
}

// ---- parsing: the Part's own examples ---------------------------------------

TEST_F(XmlApi, EntitiesForLessAndGreaterGiveTheTextOfATagAndAreWrittenBack) {
  // The references are decoded in the stored text and written as references again, so the text <b>
  // never turns into a tag on the way out.
  parsed d("<a>&lt;b&gt;</a>");
  ASSERT_NE(d.root, nullptr);
  EXPECT_EQ(d.error(), "");
  EXPECT_STREQ(xml_api_name(d.root), "a");
  EXPECT_STREQ(xml_api_text(d.root), "<b>");
  EXPECT_EQ(serialise(d.root), "<a>&lt;b&gt;</a>");
}

struct error_case {
  const char *text;
  const char *error;
};

TEST_F(XmlApi, ErrorTexts) {
  const error_case cases[] = {
      {"<a><b></a>", "[error near line 1]: unclosed tag <b>"},
      {"</a>", "[error near line 1]: unexpected closing tag </a>"},
      {"<a>\n<b>\n</c>", "[error near line 3]: unexpected closing tag </c>"},
      {"<a>\n\n<b>\n</a>", "[error near line 4]: unclosed tag <b>"},
      {"", "[error near line 1]: root tag missing"},
      {"just text", "[error near line 1]: root tag missing"},
      {"<!-- only a comment -->", "[error near line 1]: root tag missing"},
      {"<?pi only?>\n", "[error near line 1]: root tag missing"},
      {"<a>text", "[error near line 1]: unclosed tag <a>"},
      {"<a>\n<b/>\n", "[error near line 2]: unclosed tag <a>"},
      {"<a b='1>", "[error near line 1]: missing '"},
      {"<a>\n<b c=\"1/>", "[error near line 2]: missing \""},
      {"<a", "[error near line 1]: missing >"},
      {"<a/ >", "[error near line 1]: missing >"},
      {"<a></a", "[error near line 1]: missing >"},
      {"<a></a x>", "[error near line 1]: missing >"},
      {"<a><!-- x", "[error near line 1]: unclosed <!--"},
      {"<a><!-- x -- y --></a>", "[error near line 1]: unclosed <!--"},
      {"<a><![CDATA[x]]</a>", "[error near line 1]: unclosed <![CDATA["},
      {"<a><?pi x</a>", "[error near line 1]: unclosed <?"},
      {"<!DOCTYPE a [ <!ENTITY x 'y'> ", "[error near line 1]: unclosed <!DOCTYPE"},
      {"<!DOCTYPE a", "[error near line 1]: unclosed <!DOCTYPE"},
      {"<!DOCTYPE a [<!ATTLIST ]><a/>", "[error near line 1]: unclosed <!ATTLIST"},
      {"<!DOCTYPE a [<!ATTLIST a b CDATA>]><a/>", "[error near line 1]: malformed <!ATTLIST"},
      {"<!DOCTYPE a [<!ATTLIST a b (x|y 'x'>]><a/>", "[error near line 1]: malformed <!ATTLIST"},
      {"<!DOCTYPE a [\n<!ENTITY e 'x&e;'>]><a/>", "[error near line 2]: circular entity declaration &e"},
      {"<!DOCTYPE a [<!ENTITY p '&q;'>\n<!ENTITY q '[&p;]'>]><a/>",
       "[error near line 2]: circular entity declaration &q"},
      {"<!DOCTYPE a [<!ENTITY % p '%p;'><!ENTITY % p2 'x'>]><a/>", "[error near line 1]: circular entity declaration &p"},
      {"<a/><b/>", "[error near line 1]: markup outside of root element"},
      {"<a></a>\n<a></a>", "[error near line 2]: markup outside of root element"},
      {"<a>< b</a>", "[error near line 1]: unexpected <"},
      {"<a><!ELEMENT x></a>", "[error near line 1]: unexpected <"},
      // Line numbers count the line ends of the original text, also those
      // that parsing overwrote and those written as CR LF or CR.
      {"<a\nb='1'\n>\n<c x='1>", "[error near line 4]: missing '"},
      {"<a>\r\n\r\n</b>", "[error near line 3]: unexpected closing tag </b>"},
      {"<a>\r\r</b>", "[error near line 3]: unexpected closing tag </b>"},
  };
  for (const auto &c : cases) {
    parsed d(c.text);
    // A failed parse still returns a root. It carries the error text and has to be freed like any
    // other tree, which parsed does.
    ASSERT_NE(d.root, nullptr) << c.text;
    EXPECT_EQ(d.error(), c.error) << "input: " << c.text;
  }
}

// The closing tag </r> meets the open z, so the error names z. All that was read before it stays
// usable: x with its attribute and text, y with its text, and z as a child of y.
TEST_F(XmlApi, AFailedParseKeepsTheTreeBuiltSoFar) {
  parsed d("<r><x a='1'>one</x><y>two<z></r>");
  EXPECT_EQ(d.error(), "[error near line 1]: unclosed tag <z>");
  xml_node *x = xml_api_child(d.root, "x");
  ASSERT_NE(x, nullptr);
  EXPECT_STREQ(xml_api_attr(x, "a"), "1");
  EXPECT_STREQ(xml_api_text(x), "one");
  EXPECT_STREQ(xml_api_text(xml_api_child(d.root, "y")), "two");
  EXPECT_NE(xml_api_child(xml_api_child(d.root, "y"), "z"), nullptr);
}

TEST_F(XmlApi, NullAndForeignNodesAreAnsweredNullEmptyOrMinusOne) {
  // The object lies on the stack and its fields are zero. The release calls in the loop must see
  // that it is foreign and leave it alone, as it was never allocated from the heap.
  xml_node foreign{};  // no magic: not a node of this module
  for (xml_node *n : {static_cast<xml_node *>(nullptr), &foreign}) {
    EXPECT_EQ(xml_api_child_first(n), nullptr);
    EXPECT_EQ(xml_api_next(n), nullptr);
    EXPECT_EQ(xml_api_sibling(n), nullptr);
    EXPECT_EQ(xml_api_name(n), nullptr);
    EXPECT_STREQ(xml_api_text(n), "");
    EXPECT_EQ(xml_api_child(n, "a"), nullptr);
    EXPECT_EQ(xml_api_attr(n, "a"), nullptr);
    EXPECT_EQ(xml_api_insert(n, n), -1);
    EXPECT_EQ(xml_api_cut(n), nullptr);
    EXPECT_EQ(xml_api_set_text(n, "t"), nullptr);
    EXPECT_EQ(xml_api_set_attr(n, "a", "v"), nullptr);
    EXPECT_EQ(xml_api_set_flags(n, 64), nullptr);
    EXPECT_EQ(xml_api_add_child(n, "a"), nullptr);
    EXPECT_EQ(xml_api_to_string(n, 100, 0), nullptr);
    EXPECT_STREQ(xml_api_error(n), "");
    xml_api_free(n);  // ignored
    EXPECT_EQ(xml_doc_release(n), 0);
    EXPECT_EQ(xml_doc_remove_node(n), 0);
  }
  // A null text is refused whatever length comes with it.
  EXPECT_EQ(xml_api_parse_str(nullptr, 10), nullptr);
}

// ---- parsing: content, references, DOCTYPE ---------------------------------

struct text_case {
  const char *text;
  const char *root_text;  // text of the root element
};

// References that name no valid character, unknown entities and a bare & stay as written and are
// not errors. Decoding happens once: &amp;lt; gives &lt;. In the entity x&#38;#60;y the first
// reference is resolved at the declaration, leaving x&#60;y, and use in the content then gives
// x<y. Of two declarations with the same name the first counts, and lt cannot be redefined.
TEST_F(XmlApi, ContentAndReferences) {
  const text_case cases[] = {
      {"<a>&#65;&#x42;&#x20AC;&#128512;</a>", "AB\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"<a>&#0;&#xD800;&#x110000;&#-5;&#x;&#65</a>", "&#0;&#xD800;&#x110000;&#-5;&#x;&#65"},
      {"<a>&bogus; & &amp</a>", "&bogus; & &amp"},
      {"<a>&amp;lt;</a>", "&lt;"},
      {"<a>&quot;&apos;</a>", "\"'"},
      {"<a>x<!-- y -->z</a>", "xz"},
      {"<a><![CDATA[<&amp;>]]></a>", "<&amp;>"},
      {"<a>1\r\n2\r3\n</a>", "1\n2\n3\n"},
      {"<a>one<b/>two</a>", "onetwo"},
      {"<!DOCTYPE a [<!ENTITY e 'x&#38;#60;y'>]><a>&e;</a>", "x<y"},
      {"<!DOCTYPE a [<!ENTITY b 'B'><!ENTITY c \"[&b;&b;]\">]><a>&c;&c;</a>", "[BB][BB]"},
      {"<!DOCTYPE a [<!ENTITY e 'E'><!ENTITY e 'F'>]><a>&e;</a>", "E"},
      {"<!DOCTYPE a [<!ENTITY lt 'no'>]><a>&lt;</a>", "<"},
      {"<!DOCTYPE a [<!ENTITY % p 'P'><!ENTITY e 'x%p;y'>]><a>&e;</a>", "xPy"},
      {"<!DOCTYPE a [<!ENTITY e SYSTEM 'x.ent'><!ENTITY f 'F'>]><a>&e;&f;</a>", "&e;F"},
      // After a parameter entity reference the rest of the subset is not
      // used, unless the document is standalone.
      {"<!DOCTYPE a [<!ENTITY % p 'P'> %p; <!ENTITY e 'E'>]><a>&e;</a>", "&e;"},
      {"<?xml version='1.0' standalone='yes'?><!DOCTYPE a [<!ENTITY % p 'P'> %p; <!ENTITY e 'E'>]><a>&e;</a>",
       "E"},
      {"<!DOCTYPE a [<!ENTITY e \"a]>b\">]><a>&e;</a>", "a]>b"},
      {"<!DOCTYPE a [<!-- ] > --><!ENTITY e 'E'>]><a>&e;</a>", "E"},
  };
  for (const auto &c : cases) {
    parsed d(c.text);
    ASSERT_NE(d.root, nullptr) << c.text;
    EXPECT_EQ(d.error(), "") << c.text;
    EXPECT_STREQ(xml_api_text(d.root), c.root_text) << c.text;
  }
}

struct attr_case {
  const char *text;
  const char *name;
  const char *value;  // NULL: none
};

// White space typed into a value turns into spaces, CR LF into a single one, so the fourth row
// gives 1 2 3 4; written as &#10; and &#9; it is kept. Token types such as NMTOKENS are also
// trimmed and runs of spaces are reduced to one, while CDATA is not. Defaults fill in only
// attributes that the tag lacks, and of repeated attributes the first counts.
TEST_F(XmlApi, AttributeValuesAndDefaults) {
  const attr_case cases[] = {
      {"<a x='1' y=\"2\"/>", "y", "2"},
      {"<a x = '1' />", "x", "1"},
      {"<a x='it\"s'/>", "x", "it\"s"},
      {"<a x='1\t2\n3\r\n4'/>", "x", "1 2 3 4"},
      {"<a x='&#10;&#9;'/>", "x", "\n\t"},
      {"<a x='&lt;&amp;&gt;'/>", "x", "<&>"},
      {"<a x='1' x='2'/>", "x", "1"},
      {"<a x/>", "x", ""},
      {"<a x='1'/>", "z", nullptr},
      {"<!DOCTYPE a [<!ENTITY e 'E'>]><a x='[&e;]'/>", "x", "[E]"},
      {"<!DOCTYPE a [<!ATTLIST a t NMTOKENS #IMPLIED>]><a t='  p   q '/>", "t", "p q"},
      {"<!DOCTYPE a [<!ATTLIST a t CDATA #IMPLIED>]><a t='  p   q '/>", "t", "  p   q "},
      {"<!DOCTYPE a [<!ATTLIST a d CDATA 'dv'>]><a/>", "d", "dv"},
      {"<!DOCTYPE a [<!ATTLIST a d CDATA 'dv'>]><a d='mine'/>", "d", "mine"},
      {"<!DOCTYPE a [<!ATTLIST a f CDATA #FIXED 'fv'>]><a/>", "f", "fv"},
      {"<!DOCTYPE a [<!ATTLIST a k (one|two) 'two'>]><a/>", "k", "two"},
      {"<!DOCTYPE a [<!ATTLIST a n NOTATION (gif) 'gif'>]><a/>", "n", "gif"},
      {"<!DOCTYPE a [<!ATTLIST a t NMTOKEN ' x  '>]><a/>", "t", "x"},
      {"<!DOCTYPE a [<!ATTLIST a t ID #REQUIRED>]><a/>", "t", nullptr},
  };
  for (const auto &c : cases) {
    parsed d(c.text);
    ASSERT_NE(d.root, nullptr) << c.text;
    EXPECT_EQ(d.error(), "") << c.text;
    const char *v = xml_api_attr(d.root, c.name);
    if (c.value == nullptr) {
      EXPECT_EQ(v, nullptr) << c.text;
    } else {
      EXPECT_STREQ(v, c.value) << c.text;
    }
  }
}

struct round_trip_case {
  const char *text;
  const char *written;
};

// An empty element is always written with an opening and a closing tag. Declared defaults come out
// as ordinary attributes, while the DOCTYPE, the XML declaration and comments are dropped.
// Instructions ahead of the root stay ahead of it; one from inside the root moves behind it. Tab,
// line feed and carriage return in a value become references, since reading would turn the plain
// characters into spaces.
TEST_F(XmlApi, SerialisedForms) {
  const round_trip_case cases[] = {
      {"<a>x<b/>y<c></c>z</a>", "<a>x<b></b>y<c></c>z</a>"},
      {"<a><b>1</b><c/><b>2</b></a>", "<a><b>1</b><c></c><b>2</b></a>"},
      {"<a x='&quot;&#9;&#10;&#13;&amp;'>&amp;&lt;&gt;\"'</a>",
       "<a x=\"&quot;&#x9;&#xA;&#xD;&amp;\">&amp;&lt;&gt;\"'</a>"},
      {"<a x='1' x='2'/>", "<a x=\"1\"></a>"},
      {"<!DOCTYPE a [<!ATTLIST b d CDATA 'dv' e CDATA #IMPLIED>]><a><b/><b d='own'/></a>",
       "<a><b d=\"dv\"></b><b d=\"own\"></b></a>"},
      {"<?xml version='1.0'?>\n<?pi one?>\n<!-- c --><?q?><a><?pi two?></a><?pi three?>",
       "<?pi one?>\n<?q?>\n<a></a>\n<?pi two?>\n<?pi three?>"},
      {"<a><![CDATA[]]>&#x10FFFF;</a>", "<a>\xF4\x8F\xBF\xBF</a>"},
  };
  for (const auto &c : cases) {
    parsed d(c.text);
    ASSERT_NE(d.root, nullptr) << c.text;
    EXPECT_EQ(d.error(), "") << c.text;
    EXPECT_EQ(serialise(d.root), c.written) << c.text;
  }
}

TEST_F(XmlApi, ASubtreeIsWrittenWithoutItsParentsTextOrInstructions) {
  parsed d("<?pi x?><a>before<b k='v'>in<c/>side</b>after</a>");
  xml_node *b = xml_api_child(d.root, "b");
  // The text of b is stored as inside, with c at offset 2, which is where the writer splits it.
  // The words before and after belong to the parent a.
  EXPECT_EQ(serialise(b), "<b k=\"v\">in<c></c>side</b>");
}

// ---- entity limits ---------------------------------------------------------

std::string laughs(int levels, int fan_out, const std::string &leaf) {
  std::string dtd = "<!DOCTYPE a [<!ENTITY l0 '" + leaf + "'>";
  for (int i = 1; i < levels; i++) {
    dtd += "<!ENTITY l" + std::to_string(i) + " '";
    for (int j = 0; j < fan_out; j++) dtd += "&l" + std::to_string(i - 1) + ";";
    dtd += "'>";
  }
  return dtd + "]>\n<a>&l" + std::to_string(levels - 1) + ";</a>";
}

TEST_F(XmlApi, ExponentialEntityExpansionIsCutOffWithAnError) {
  struct {
    std::string text;
    const char *error;
  } cases[] = {
      {laughs(10, 10, "lol"), "[error near line 2]: entity expansion too large &l9"},
      // Empty leaves produce no bytes; the references themselves count.
      {laughs(10, 10, ""), "[error near line 2]: entity expansion too large &l9"},
  };
  for (const auto &c : cases) {
    // The time limit matters as much as the error text: an error reported only after the full
    // expansion would fail here.
    auto t0 = std::chrono::steady_clock::now();
    parsed d(c.text);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ASSERT_NE(d.root, nullptr);
    EXPECT_EQ(d.error(), c.error);
    EXPECT_LT(seconds, 2.0);
  }
  // Within the limit the same construction expands in full.
  parsed small(laughs(4, 10, "lol"));
  EXPECT_EQ(small.error(), "");
  // Three levels of ten over a leaf of three characters: 10 * 10 * 10 * 3 = 3000.
  EXPECT_EQ(strlen(xml_api_text(small.root)), 3000u);
}

std::string chain(int count, bool forward) {
  // forward: each entity refers to the one declared after it.
  std::string dtd = "<!DOCTYPE a [";
  // With count 3, backward gives e0 = x, e1 = &e0; and e2 = &e1;, and the element uses e2. Forward
  // gives e0 = &e1;, e1 = &e2; and e2 = x, and the element uses e0. Both nest three deep; they
  // differ in whether an entity is known when another one refers to it.
  for (int i = 0; i < count; i++) {
    std::string value = forward ? (i + 1 < count ? "&e" + std::to_string(i + 1) + ";" : "x")
                                : (i > 0 ? "&e" + std::to_string(i - 1) + ";" : "x");
    dtd += "<!ENTITY e" + std::to_string(i) + " '" + value + "'>";
  }
  std::string top = forward ? "e0" : "e" + std::to_string(count - 1);
  return dtd + "]><a>&" + top + ";</a>";
}

TEST_F(XmlApi, EntityNestingIsLimited) {
  {
    parsed d(chain(XML_ENTITY_DEPTH_MAX, false));  // nesting exactly at the limit
    EXPECT_EQ(d.error(), "");
    EXPECT_STREQ(xml_api_text(d.root), "x");
  }
  {
    parsed d(chain(XML_ENTITY_DEPTH_MAX + 1, false));  // refused when declared
    // The last entity of the chain has the number XML_ENTITY_DEPTH_MAX, so e16 ties this text to a
    // limit of 16 and must change together with the constant.
    EXPECT_EQ(d.error(), "[error near line 1]: entity nesting too deep &e16");
  }
  {
    parsed d(chain(XML_ENTITY_DEPTH_MAX + 4, true));  // only seen when expanded
    // Only the start of the message is compared, which leaves open at which entity of the chain
    // the depth is noticed.
    EXPECT_EQ(d.error().rfind("[error near line 1]: entity nesting too deep &e", 0), 0u) << d.error();
  }
}

// ---- building --------------------------------------------------------------

TEST_F(XmlApi, BuiltDocumentsAreWellFormedAndReadBack) {
  NEED_XMLLINT();
  xml_node *root = xml_api_new("report");
  ASSERT_NE(root, nullptr);
  // The value holds what a writer has to escape: the markup characters, the double quote that
  // delimits the value, and the control characters that would come back as spaces if written
  // plainly.
  ASSERT_NE(xml_api_set_attr(root, "unit", "cam & co <\"1\"> 'q'\t\n\r"), nullptr);
  xml_node *alarm = xml_api_add_child(root, "alarm");
  // The sequence ]]> is not allowed in plain text, so the > must be escaped. The multi-byte UTF-8
  // characters have to pass through unchanged.
  ASSERT_NE(xml_api_set_text(alarm, "zone 3 < 4 & 5 > 2 ]]> \"x\"\n\xC3\xA9t\xC3\xA9 \xF0\x9F\x93\xB7"), nullptr);
  xml_api_set_attr(alarm, "id", "17");
  xml_node *meta = xml_api_add_child(root, "ns:meta");
  xml_api_set_attr(meta, "xmlns:ns", "urn:x");
  xml_api_add_child(meta, "empty");
  // A second alarm, so that the tree read back has a next node of the same name.
  xml_api_add_child(root, "alarm");
  xml_api_set_attr(alarm, "id", "18");  // replaced

  std::string text = serialise(root);
  EXPECT_TRUE(well_formed(text));
  std::string indented = serialise(root, true);
  EXPECT_TRUE(well_formed(indented));

  // parsed copies its input, so text is still whole for the comparison with the second
  // serialisation below.
  parsed back(text);
  EXPECT_EQ(back.error(), "");
  EXPECT_STREQ(xml_api_attr(back.root, "unit"), "cam & co <\"1\"> 'q'\t\n\r");
  xml_node *a = xml_api_child(back.root, "alarm");
  EXPECT_STREQ(xml_api_attr(a, "id"), "18");
  EXPECT_STREQ(xml_api_text(a), xml_api_text(alarm));
  EXPECT_NE(xml_api_next(a), nullptr);
  EXPECT_NE(xml_api_child(xml_api_child(back.root, "ns:meta"), "empty"), nullptr);
  EXPECT_EQ(serialise(back.root), text);
  // This tree was built by hand and no parsed object owns it. It is freed last because alarm, one
  // of its nodes, is still read above.
  xml_api_free(root);
}

// A refused call must return null and leave the tree untouched, which the serialisation near the
// end proves. The bad texts include a control character, a byte that cannot occur in UTF-8, a
// sequence cut short, an encoded surrogate (ED A0 80) and U+FFFE (EF BF BE), all of which XML
// excludes.
TEST_F(XmlApi, BuilderRefusesWhatWouldNotBeXml) {
  const char *bad_names[] = {nullptr, "", "1a", "-a", "a b", "a<", "a>", "a&b", "a=b", "a\"", "\xFF", "a\x01"};
  for (const char *name : bad_names) {
    EXPECT_EQ(xml_api_new(name), nullptr) << (name ? name : "NULL");
  }
  xml_node *root = xml_api_new("r");
  ASSERT_NE(root, nullptr);
  for (const char *name : bad_names) {
    EXPECT_EQ(xml_api_add_child(root, name), nullptr);
    EXPECT_EQ(xml_api_set_attr(root, name, "v"), nullptr);
  }
  const char *bad_texts[] = {nullptr, "\x01", "a\x1F", "\xFF", "\xC3", "\xED\xA0\x80", "\xEF\xBF\xBE"};
  for (const char *text : bad_texts) {
    EXPECT_EQ(xml_api_set_text(root, text), nullptr);
    // Null is skipped here because for an attribute a null value is a valid request, namely to
    // remove it.
    if (text != nullptr) {
      EXPECT_EQ(xml_api_set_attr(root, "a", text), nullptr);
    }
  }
  xml_node *good = xml_api_new("_x.y-z:w\xC3\xA9");
  EXPECT_NE(good, nullptr);
  xml_api_free(good);
  EXPECT_EQ(serialise(root), "<r></r>");
  xml_api_free(root);
}

// A replaced attribute keeps its place and a new one goes to the end. Removing an absent one is no
// error and still returns the node. After the last one is gone, adding must work again. The list
// starts out as the parser made it, so parsed and newly set values are mixed on the way.
TEST_F(XmlApi, SetAttrReplacesAndRemoves) {
  parsed d("<a x='1' y='2' z='3'/>");
  ASSERT_EQ(xml_api_set_attr(d.root, "y", "two"), d.root);
  EXPECT_EQ(serialise(d.root), "<a x=\"1\" y=\"two\" z=\"3\"></a>");
  ASSERT_EQ(xml_api_set_attr(d.root, "x", nullptr), d.root);
  EXPECT_EQ(serialise(d.root), "<a y=\"two\" z=\"3\"></a>");
  ASSERT_EQ(xml_api_set_attr(d.root, "w", "4"), d.root);
  ASSERT_EQ(xml_api_set_attr(d.root, "nothing", nullptr), d.root);
  EXPECT_EQ(serialise(d.root), "<a y=\"two\" z=\"3\" w=\"4\"></a>");
  EXPECT_NE(d.root->flags & XML_FLAG_ATTR, 0u);
  xml_api_set_attr(d.root, "y", nullptr);
  xml_api_set_attr(d.root, "z", nullptr);
  xml_api_set_attr(d.root, "w", nullptr);
  EXPECT_EQ(serialise(d.root), "<a></a>");
  ASSERT_EQ(xml_api_set_attr(d.root, "v", "5"), d.root);
  EXPECT_EQ(serialise(d.root), "<a v=\"5\"></a>");
}

TEST_F(XmlApi, SetTextReplacesParsedAndOwnedText) {
  parsed d("<a>old<b/>tail</a>");
  xml_node *b = xml_api_child(d.root, "b");
  // b is given a text twice. The first copy has to be freed when the second replaces it, or the
  // fixture finds a heap block left behind.
  ASSERT_EQ(xml_api_set_text(b, "new"), b);
  EXPECT_NE(b->flags & XML_FLAG_TEXT, 0u);
  ASSERT_EQ(xml_api_set_text(b, "newer"), b);
  // A shorter parent text: the child's offset is kept inside it.
  ASSERT_EQ(xml_api_set_text(d.root, "xy"), d.root);
  // b stood at offset 3, after old. The new text xy has just 2 characters, so the offset is pulled
  // back to 2 and b is written at the end.
  EXPECT_EQ(serialise(d.root), "<a>xy<b>newer</b></a>");
  EXPECT_EQ(xml_api_set_flags(d.root, XML_FLAG_ATTR), d.root);
  EXPECT_NE(d.root->flags & XML_FLAG_ATTR, 0u);
}

// add_child places the new node at the length of the current text, here 4 for text, and insert
// places a node at offset 0. That is why b comes out ahead of the text and a behind it.
TEST_F(XmlApi, AddChildGoesAtTheEndOfTheContentAndInsertAtTheStart) {
  xml_node *root = xml_api_new("r");
  xml_api_set_text(root, "text");
  xml_node *a = xml_api_add_child(root, "a");
  EXPECT_EQ(a->off, 4u);
  xml_node *b = xml_api_new("b");
  ASSERT_EQ(xml_api_insert(b, root), 0);
  EXPECT_EQ(serialise(root), "<r><b></b>text<a></a></r>");
  EXPECT_EQ(xml_api_child_first(root), b);
  EXPECT_EQ(xml_api_sibling(b), a);
  // A node cannot go below itself.
  xml_node *c = xml_api_add_child(a, "c");
  // c is a child of a, so putting a below c would close a loop that every walk through the tree
  // would follow forever. Both calls must refuse and leave the lists as they were.
  EXPECT_EQ(xml_api_insert(a, c), -1);
  EXPECT_EQ(xml_api_insert(a, a), -1);
  // Moving a node takes it off its old parent.
  ASSERT_EQ(xml_api_insert(c, b), 0);
  EXPECT_EQ(serialise(root), "<r><b><c></c></b>text<a></a></r>");
  EXPECT_TRUE(lists_consistent(root));
  xml_api_free(root);
}

// Regression: cutting the first child of a name that is also the first
// child in document order must keep the later children of that name
// reachable (A1 B A2: cutting A1 left A2 off every list).
TEST_F(XmlApi, CuttingTheFirstChildKeepsLaterChildrenOfItsNameReachable) {
  parsed d("<r><a n='1'/><b/><a n='2'/></r>");
  xml_node *a1 = xml_api_child(d.root, "a");
  // Before the cut the order is a1 b a2 and the sibling list a1 to b, with a2 reachable only
  // through a1. Afterwards b comes first, and a2 must join the sibling list behind it.
  ASSERT_EQ(xml_api_cut(a1), a1);
  xml_node *a2 = xml_api_child(d.root, "a");
  ASSERT_NE(a2, nullptr);
  EXPECT_STREQ(xml_api_attr(a2, "n"), "2");
  EXPECT_EQ(xml_api_sibling(xml_api_child_first(d.root)), a2);
  EXPECT_TRUE(lists_consistent(d.root));
  EXPECT_EQ(serialise(d.root), "<r><b></b><a n=\"2\"></a></r>");
  // A cut node is no longer reached when the tree is freed, so the caller has to free it.
  xml_api_free(a1);
}

// Regression: inserting a node of an existing name before the first child
// of that name must not leave it on the sibling list twice.
TEST_F(XmlApi, InsertingBeforeTheFirstOfANameMakesItTheNewFirst) {
  // The parsed a stands at offset 2, after xx, and the new one goes to offset 0. It must take over
  // as the first of its name, with the old one as its next node. The tree now owns a0, so the test
  // does not free it.
  parsed d("<r>xx<a n='1'/></r>");
  xml_node *a0 = xml_api_new("a");
  xml_api_set_attr(a0, "n", "0");
  ASSERT_EQ(xml_api_insert(a0, d.root), 0);
  EXPECT_EQ(xml_api_child(d.root, "a"), a0);
  EXPECT_STREQ(xml_api_attr(xml_api_next(a0), "n"), "1");
  EXPECT_EQ(xml_api_sibling(a0), nullptr);
  EXPECT_TRUE(lists_consistent(d.root));
}

TEST_F(XmlApi, ListsStayConsistentUnderRandomEditing) {
  // The fixed seed makes every run take the same steps, so the step number in a failure message
  // leads back to the same state.
  std::mt19937 rng(1234);
  xml_node *root = xml_api_new("r");
  xml_api_set_text(root, "0123456789");
  std::vector<xml_node *> children;
  const char *names[] = {"a", "b", "c", "d"};
  for (int step = 0; step < 600; step++) {
    int op = int(rng() % 4);
    // An empty list also leads here, so the branches that pick an existing child never take a
    // remainder by zero.
    if (op == 0 || children.empty()) {
      children.push_back(xml_api_add_child(root, names[rng() % 4]));
    } else if (op == 1) {
      xml_node *n = xml_api_new(names[rng() % 4]);
      ASSERT_EQ(xml_api_insert(n, root), 0);
      children.push_back(n);
    } else if (op == 2) {
      size_t k = rng() % children.size();
      xml_api_free(children[k]);  // cut first, then freed
      children.erase(children.begin() + long(k));
    } else {
      size_t k = rng() % children.size();
      ASSERT_EQ(xml_api_insert(children[k], root), 0);  // move to offset 0
    }
    // Checking after each step points to the operation that broke the lists, not just to a wrong
    // final state.
    ASSERT_TRUE(lists_consistent(root)) << "after step " << step;
  }
  size_t count = 0;
  for (xml_node *c = xml_api_child_first(root); c != nullptr; c = c->ordered) count++;
  // The vector holds the children that ought to exist, so a node lost from the ordered list shows
  // here even when the remaining lists agree with each other.
  EXPECT_EQ(count, children.size());
  xml_api_free(root);
}

TEST_F(XmlApi, ParsedListsAreConsistent) {
  // The x and y below c form a group of their own, so the check also covers lists one level down.
  parsed d("<r><a/><b/><a/><c><x/><y/><x/></c><b/><a/><d/></r>");
  EXPECT_TRUE(lists_consistent(d.root));
  xml_node *a = xml_api_child(d.root, "a");
  int as = 0;
  for (xml_node *n = a; n != nullptr; n = xml_api_next(n)) as++;
  EXPECT_EQ(as, 3);
  std::string order;
  // The sibling list visits one node per name, in the order in which the names first appear, so
  // the repeated a and b add nothing to the string.
  for (xml_node *n = xml_api_child_first(d.root); n != nullptr; n = xml_api_sibling(n)) order += xml_api_name(n);
  EXPECT_EQ(order, "abcd");
}

// ---- serialising -----------------------------------------------------------

TEST_F(XmlApi, StringBufferLengthIsTheLimit) {
  parsed d("<a>12345</a>");  // 12 characters
  // The length includes the closing NUL: 13 is just enough for 12 characters. With 12 the result
  // is null and not a cut string, and lengths of zero or less are refused too.
  char *s = xml_api_to_string(d.root, 13, 1);
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s, "<a>12345</a>");
  heap_free(s);
  EXPECT_EQ(xml_api_to_string(d.root, 12, 1), nullptr);  // no room for the NUL
  EXPECT_EQ(xml_api_to_string(d.root, 0, 0), nullptr);
  EXPECT_EQ(xml_api_to_string(d.root, -5, 0), nullptr);
}

TEST_F(XmlApi, IndentedForm) {
  // An element holding only text stays on one line. In mixed content such as c, each child and
  // each piece of text gets its own line, without surrounding white space. Text of spaces alone is
  // dropped, as in f, so this form does not give back the original exactly.
  parsed d("<r a='1'><b>text</b>\n  <c><d/>mid<e>x</e></c><f>  </f></r>");
  EXPECT_EQ(serialise(d.root, true),
            "<r a=\"1\">\r\n"
            "\t<b>text</b>\r\n"
            "\t<c>\r\n"
            "\t\t<d></d>\r\n"
            "\t\tmid\r\n"
            "\t\t<e>x</e>\r\n"
            "\t</c>\r\n"
            "\t<f></f>\r\n"
            "</r>\r\n");
}

TEST_F(XmlApi, DeepTreesNeitherOverflowTheStackNorLeak) {
  // Code that recursed once per level while parsing, writing or freeing would exhaust the stack at
  // this depth. The document has 200000 * 7 + 1 = 1400001 characters, which still fits the limit
  // in serialise.
  const int depth = 200000;
  std::string text;
  for (int i = 0; i < depth; i++) text += "<a>";
  text += "x";
  for (int i = 0; i < depth; i++) text += "</a>";
  parsed d(text);
  ASSERT_EQ(d.error(), "");
  std::string written = serialise(d.root);
  EXPECT_EQ(written, text);
  xml_node *n = d.root;
  int levels = 0;
  while (xml_api_child_first(n) != nullptr) {
    n = xml_api_child_first(n);
    levels++;
  }
  // The root is not counted, hence one less than the depth.
  EXPECT_EQ(levels, depth - 1);
  EXPECT_STREQ(xml_api_text(n), "x");
}

// ---- xmllint as judge ------------------------------------------------------

TEST_F(XmlApi, ParsingAgreesWithXmllintOnDocumentsInsideTheSyntax) {
  NEED_XMLLINT();
  const char *documents[] = {
      "<a/>",
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<root>\n  <item id=\"1\">one</item>\n  <item id='2'>two &amp; "
      "three</item>\n</root>\n",
      "<a x='&lt;&amp;&gt;&quot;&apos;' y=\"tab\there\nnew&#10;line\">&#60;&#x3E;<![CDATA[ <raw> & ]]>"
      "tail</a>",  // (the canonical form keeps comments, which the tree drops)
      "<!DOCTYPE doc [\n<!ENTITY co 'Company &amp; Co'>\n<!ENTITY greet 'Hello from &co;'>\n"
      "<!ATTLIST doc version CDATA '1.0' kind NMTOKENS #IMPLIED>\n<!ATTLIST item state (on|off) 'off'>\n]>\n"
      "<doc kind='  alarm   video '><item>&greet;</item><item state='on'>\xE2\x82\xAC &#x1F4F7;</item></doc>",
      "<a>\r\nline one\r\nline two\rline three</a>",
      "<m:report xmlns:m='urn:example'><m:cam n='3'><m:event t='2024-01-01T00:00:00Z'/></m:cam>text</m:report>",
      "<?xml version='1.0' standalone='yes'?><!DOCTYPE a [<!ENTITY % p 'x'><!ENTITY e 'E'>]><a>&e;</a>",
  };
  // Each document is parsed and written, and xmllint then judges both texts. Equal canonical forms
  // mean that the tree kept names, attributes, defaults, expanded entities and text as a second
  // parser understands them.
  for (const char *doc : documents) {
    parsed d(doc);
    ASSERT_EQ(d.error(), "") << doc;
    std::string written = serialise(d.root);
    EXPECT_TRUE(well_formed(written));
    EXPECT_EQ(canonical(written), canonical(doc)) << "input:\n" << doc << "\nwritten:\n" << written;
  }
}

// ---- the streaming helper --------------------------------------------------

TEST_F(XmlApi, JunkBeforeAnElementIsCleanedAwayAndTheElementFound) {
  // The whole text lies in the buffer already, but the second argument of find_element says how
  // many bytes have newly arrived. With 4, only junk counts as received.
  char buffer[64] = "junk<m a='1'>x</m>";
  XML_DOC_INFO info;
  ASSERT_EQ(xml_doc_init_info(&info, "m", buffer), 1);
  EXPECT_STREQ(info.open_text, "<m");
  EXPECT_STREQ(info.close_text, "</m>");
  ASSERT_EQ(xml_doc_find_element(&info, 4), 0);  // the junk arrives first
  ASSERT_EQ(xml_doc_clean_buffer(&info), 0);
  // With no element begun, cleaning drops everything received, and the next bytes go to the start
  // of the buffer.
  EXPECT_EQ(info.end_pos, 0);
  // 14 characters and the NUL. The next call announces only the 14.
  memcpy(buffer, "<m a='1'>x</m>", 15);
  ASSERT_EQ(xml_doc_find_element(&info, 14), 1);
  EXPECT_EQ(info.element_start, 0);
  EXPECT_EQ(info.element_length, 14);

  char second[64] = "junk<m>y</m>";
  ASSERT_EQ(xml_doc_init_info(&info, "m", second), 1);
  // Here junk and element arrive together, 4 + 8 = 12 bytes, so the element starts at 4. Cleaning
  // then moves it to the front of the buffer, where the call with 0 new bytes finds it again at 0.
  ASSERT_EQ(xml_doc_find_element(&info, 12), 1);
  EXPECT_EQ(info.element_start, 4);
  ASSERT_EQ(xml_doc_clean_buffer(&info), 0);
  EXPECT_EQ(std::string(second, size_t(info.end_pos)), "<m>y</m>");
  ASSERT_EQ(xml_doc_find_element(&info, 0), 1);
  EXPECT_EQ(info.element_start, 0);
  xml_node *tree = xml_api_parse_buffer(&info);
  ASSERT_NE(tree, nullptr);
  EXPECT_STREQ(xml_api_text(tree), "y");
  xml_api_free(tree);
}

TEST_F(XmlApi, ElementsArrivingAByteAtATimeAreFoundWhenComplete) {
  // ms and mx begin like m but are other names, and m2 inside the first m must not end it. A line
  // end may follow the name. The last m stays open, so it is never reported.
  const std::string stream = "<?xml version='1.0'?><ms/><mx>no</mx><m id='1'>one<m2/></m>noise<m\n/><m>three</m><m>";
  char buffer[256] = {};
  XML_DOC_INFO info;
  ASSERT_EQ(xml_doc_init_info(&info, "m", buffer), 1);
  std::vector<std::string> found;
  for (char c : stream) {
    // The next byte always goes to end_pos. The find call moves that position on by one and
    // cleaning moves it back, so an index kept by the test itself would drift away from it.
    buffer[info.end_pos] = c;
    int r = xml_doc_find_element(&info, 1);
    ASSERT_GE(r, 0);
    if (r == 1) {
      xml_node *tree = xml_api_parse_buffer(&info);
      ASSERT_NE(tree, nullptr);
      EXPECT_STREQ(xml_api_error(tree), "");
      // The tree is written out and freed before cleaning shifts the contents of the buffer.
      found.push_back(serialise(tree));
      xml_api_free(tree);
      ASSERT_EQ(xml_doc_clean_buffer(&info), 0);
    }
  }
  std::vector<std::string> expected = {"<m id=\"1\">one<m2></m2></m>", "<m></m>", "<m>three</m>"};
  EXPECT_EQ(found, expected);
  // The unfinished element must survive the earlier cleanings, as its remaining bytes could still
  // arrive.
  EXPECT_EQ(std::string(buffer, size_t(info.end_pos)), "<m>");  // still waiting
}

TEST_F(XmlApi, StreamingHelperRefusesBadArguments) {
  char buffer[8] = {};
  XML_DOC_INFO info;
  EXPECT_EQ(xml_doc_init_info(nullptr, "m", buffer), 0);
  EXPECT_EQ(xml_doc_init_info(&info, "m", nullptr), 0);
  EXPECT_EQ(xml_doc_init_info(&info, nullptr, buffer), 0);
  EXPECT_EQ(xml_doc_init_info(&info, "", buffer), 0);
  EXPECT_EQ(xml_doc_init_info(&info, "a b", buffer), 0);
  // A name of exactly XML_DOC_NAME_MAX characters is accepted and one more is refused. The lines
  // above refuse null pointers, an empty name and one that is not an XML name.
  EXPECT_EQ(xml_doc_init_info(&info, std::string(XML_DOC_NAME_MAX + 1, 'n').c_str(), buffer), 0);
  ASSERT_EQ(xml_doc_init_info(&info, std::string(XML_DOC_NAME_MAX, 'n').c_str(), buffer), 1);
  EXPECT_EQ(xml_doc_find_element(&info, -1), -1);
  EXPECT_EQ(xml_doc_find_element(nullptr, 1), -1);
  EXPECT_EQ(xml_doc_clean_buffer(nullptr), -1);
  EXPECT_EQ(xml_api_parse_buffer(nullptr), nullptr);
  // read_pos must not pass end_pos. Both functions have to check this themselves, because the
  // caller can write to the structure directly.
  info.read_pos = 5;  // beyond end_pos
  EXPECT_EQ(xml_doc_find_element(&info, 0), -1);
  EXPECT_EQ(xml_api_parse_buffer(&info), nullptr);
}

TEST_F(XmlApi, ParseBufferWithoutAFoundElementTakesTheWholeUnreadPart) {
  char buffer[64] = "  <doc><v>1</v></doc>";
  XML_DOC_INFO info;
  ASSERT_EQ(xml_doc_init_info(&info, "other", buffer), 1);
  // Setting end_pos by hand marks the text as received without a search. No element called other
  // exists, so the parser takes everything from read_pos to end_pos, leading spaces included, and
  // afterwards read_pos shows that all of it was used.
  info.end_pos = int(strlen(buffer));
  xml_node *tree = xml_api_parse_buffer(&info);
  ASSERT_NE(tree, nullptr);
  EXPECT_STREQ(xml_api_text(xml_api_child(tree, "v")), "1");
  EXPECT_EQ(info.read_pos, info.end_pos);
  xml_api_free(tree);
}

}  // namespace
