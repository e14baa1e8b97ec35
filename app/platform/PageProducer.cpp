/*
 * Builds a page by copying a template and putting the handler's reply in place of each tag.
 * ContentFromString finds a tag opening, ParseTag splits it into name and parameters and says
 * where it ends, and OnHTMLTag fills a TTagReply whose HTML is appended.
 */
#include "app/platform/PageProducer.h"

#include <optional>

namespace kestrix {

namespace {

constexpr std::string_view kTagOpen = "<#";

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Only A to Z change, whatever the locale, so bytes above ASCII compare exactly.
char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  return true;
}

struct TParsedTag {
  std::string Name;
  std::vector<TTagParam> Params;
  size_t End = 0;  // just past the closing ">"
};

// Reads the tag whose "<#" starts at `start`; nothing when it is not closed.
std::optional<TParsedTag> ParseTag(std::string_view text, size_t start) {
  // For "<#Item a=b>" at 0, reading starts at 2, the name is "Item", the one parameter is a with
  // value b, ">" stands at 10 and End is 11.
  TParsedTag tag;
  size_t pos = start + kTagOpen.size();
  auto readWord = [&](auto stop) {
    const size_t from = pos;
    while (pos < text.size() && !IsBlank(text[pos]) && text[pos] != '>' && !stop(text[pos])) ++pos;
    return std::string(text.substr(from, pos - from));
  };
  tag.Name = readWord([](char) { return false; });
  for (;;) {
    while (pos < text.size() && IsBlank(text[pos])) ++pos;
    if (pos >= text.size()) return std::nullopt;
    if (text[pos] == '>') break;
    TTagParam param;
    // Here the character is neither blank nor ">", so a pass either reads part of a name or steps
    // over an "="; the loop can't stall.
    param.Name = readWord([](char c) { return c == '='; });
    if (pos < text.size() && text[pos] == '=') {
      ++pos;
      if (pos < text.size() && text[pos] == '"') {
        const size_t close = text.find('"', pos + 1);
        if (close == std::string_view::npos) return std::nullopt;
        param.Value.assign(text.substr(pos + 1, close - pos - 1));
        pos = close + 1;
      } else {
        // An unquoted value stops only at a blank or ">", so "a=b=c" gives a the value "b=c".
        param.Value = readWord([](char) { return false; });
      }
    }
    tag.Params.push_back(std::move(param));
  }
  tag.End = pos + 1;
  return tag;
}

}  // namespace

const std::string* TTagParams::Find(std::string_view name) const {
  // The result points into params_ and is good only while this object lives.
  for (const TTagParam& param : params_)
    if (SameIgnoringCase(param.Name, name)) return &param.Value;
  return nullptr;
}

void TTagReply::SetText(std::string_view text) { html_ = EscapeHtml(text); }

std::string EscapeHtml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      // Each input byte is handled once, so the "&" of an added entity is not escaped again.
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string TPageProducer::ContentFromString(std::string_view templateText) const {
  std::string page;
  page.reserve(templateText.size());
  size_t pos = 0;
  for (;;) {
    const size_t open = templateText.find(kTagOpen, pos);
    if (open == std::string_view::npos) break;
    std::optional<TParsedTag> tag = ParseTag(templateText, open);
    // pos still stands before the text that leads up to this opening, so the append after the loop
    // copies that text and the unclosed tag together.
    if (!tag) break;
    page.append(templateText.substr(pos, open - pos));
    if (!tag->Name.empty() && OnHTMLTag) {
      TTagReply reply;
      OnHTMLTag(tag->Name, TTagParams(std::move(tag->Params)), reply);
      page += reply.Html();
    }
    // The search goes on in the template, so a tag inside the reply's HTML is not expanded.
    pos = tag->End;
  }
  page.append(templateText.substr(pos));
  return page;
}

}  // namespace kestrix
