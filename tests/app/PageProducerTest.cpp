#include "app/platform/PageProducer.h"

#include <map>

#include <gtest/gtest.h>

#include "app/platform/CodePage.h"

namespace kestrix {
namespace {

// Answers "Name" with its value, "Html" with markup, "Echo" with its
// parameters as "name:value;" and leaves every other tag alone.
std::string Produce(std::string_view templateText, std::vector<std::string>* seen = nullptr) {
  TPageProducer producer;
  producer.OnHTMLTag = [seen](const std::string& name, const TTagParams& params, TTagReply& reply) {
    if (seen) seen->push_back(name);
    if (name == "Name") reply.SetText("O'Brien & <Sons> \"Ltd\"");
    if (name == "Html") reply.SetHtml("<b>x</b>");
    if (name == "Echo") {
      std::string text;
      for (const TTagParam& param : params.All()) text += param.Name + ":" + param.Value + ";";
      reply.SetText(text);
    }
  };
  return producer.ContentFromString(templateText);
}

TEST(PageProducerTest, ReplacesTags) {
  struct TCase {
    const char* templ;
    const char* page;
  } cases[] = {
      {"no tags", "no tags"},
      {"", ""},
      {"<#Html>", "<b>x</b>"},
      {"a<#Html>b<#Html>c", "a<b>x</b>b<b>x</b>c"},
      // Text values are escaped; the five characters that can open markup or
      // close an attribute become entities.
      {"<p><#Name></p>", "<p>O&#39;Brien &amp; &lt;Sons&gt; &quot;Ltd&quot;</p>"},
      {"<#Echo a=1 B=two>", "a:1;B:two;"},
      {"<#Echo\ta=1\r\n  b=2 >", "a:1;b:2;"},
      {"<#Echo subject=\"Your order > shipped\" cc=x@y.z>", "subject:Your order &gt; shipped;cc:x@y.z;"},
      {"<#Echo flag>", "flag:;"},
      {"<#Echo a=>", "a:;"},
      {"<#Echo a=\"\">", "a:;"},
      // Unknown tags, tags the handler leaves alone (names are case-sensitive)
      // and tags without a name vanish.
      {"[<#Unknown>]", "[]"},
      {"[<#html>]", "[]"},
      {"[<#Unknown x=\"1\" y=2>]", "[]"},
      {"[<#>]", "[]"},
      {"[<# a=1>]", "[]"},
      {"<!-- <# -->", "<!-- "},
      // Without its ">" (or with an open quote) a tag is text.
      {"a <#Html", "a <#Html"},
      {"<#Html> then <#Echo a=\"open>", "<b>x</b> then <#Echo a=\"open>"},
      // Other markup is left alone.
      {"<a href=\"x\">#</a> 5 < 6 # 7", "<a href=\"x\">#</a> 5 < 6 # 7"},
      {"<<#Html>>", "<<b>x</b>>"},
  };
  for (const TCase& c : cases) EXPECT_EQ(Produce(c.templ), c.page) << c.templ;
}

TEST(PageProducerTest, HandlerSeesNamesAsWrittenAndParamsIgnoringCase) {
  TPageProducer producer;
  std::string subject, cc;
  std::vector<std::string> names;
  producer.OnHTMLTag = [&](const std::string& name, const TTagParams& params, TTagReply&) {
    names.push_back(name);
    if (const std::string* value = params.Find("subject")) subject = *value;
    if (const std::string* value = params.Find("CC")) cc = *value;
    EXPECT_EQ(params.Find("missing"), nullptr);
  };
  EXPECT_EQ(producer.ContentFromString("x<#Config SUBJECT=\"Order shipped\" Cc=a@b.c>y<#config>"), "xy");
  EXPECT_EQ(names, (std::vector<std::string>{"Config", "config"}));
  EXPECT_EQ(subject, "Order shipped");
  EXPECT_EQ(cc, "a@b.c");
}

TEST(PageProducerTest, WithoutHandlerEveryTagVanishes) {
  EXPECT_EQ(TPageProducer().ContentFromString("a<#Total>b"), "ab");
}

TEST(PageProducerTest, ScriptInAValueArrivesEscaped) {
  TPageProducer producer;
  producer.OnHTMLTag = [](const std::string&, const TTagParams&, TTagReply& reply) {
    reply.SetText("<script>alert('x')</script>");
  };
  EXPECT_EQ(producer.ContentFromString("<td><#Invoice_name></td>"),
            "<td>&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;</td>");
}

// A nested producer's page (the item lines) goes in as HTML, its own values
// escaped once.
TEST(PageProducerTest, ItemPagesGoInOnceEscaped) {
  TPageProducer items;
  items.OnHTMLTag = [](const std::string& name, const TTagParams&, TTagReply& reply) {
    if (name == "Product") reply.SetText("Nuts & bolts");
  };
  TPageProducer page;
  page.OnHTMLTag = [&](const std::string& name, const TTagParams&, TTagReply& reply) {
    if (name != "Items") return;
    std::string lines;
    for (int i = 0; i < 2; ++i) lines += items.ContentFromString("<li><#Product></li>");
    reply.SetHtml(lines);
  };
  EXPECT_EQ(page.ContentFromString("<ul><#Items></ul>"), "<ul><li>Nuts &amp; bolts</li><li>Nuts &amp; bolts</li></ul>");
}

// Windows-1252 bytes in the template and in values pass through unchanged:
// 0x80 euro sign, 0x93/0x94 typographic quotes, 0xE9 e acute, 0x81 undefined.
TEST(PageProducerTest, WindowsCodePageTextPassesThrough) {
  TPageProducer producer;
  producer.OnHTMLTag = [](const std::string&, const TTagParams& params, TTagReply& reply) {
    reply.SetText("Caf\xE9 \x93" "5\x80\x94 & \x81");
    if (const std::string* note = params.Find("note")) reply.SetText(*note);
  };
  const std::string page = producer.ContentFromString("<p>\x80 <#Name></p><#Note note=\"\xE9t\xE9\">");
  EXPECT_EQ(page, "<p>\x80 Caf\xE9 \x93" "5\x80\x94 &amp; \x81</p>\xE9t\xE9");
  EXPECT_EQ(AnsiToQString(page), QString::fromUtf8("<p>€ Café “5€” &amp; \u0081</p>été"));
}

TEST(PageProducerTest, EscapeHtmlLeavesOtherTextAlone) {
  EXPECT_EQ(EscapeHtml(""), "");
  EXPECT_EQ(EscapeHtml("plain 1.5%\n\t"), "plain 1.5%\n\t");
  EXPECT_EQ(EscapeHtml("&amp;"), "&amp;amp;");
}

}  // namespace
}  // namespace kestrix
