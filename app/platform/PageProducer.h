// The HTML page producer of the e-mail window: fills "<#Name a=b>" tags of a
// template with the texts a tag handler gives. Templates, values and the page
// are Windows-1252 bytes (the program's files and the engine's texts); the
// tag syntax is ASCII, so every other byte passes through as it stands.
//
// Tag syntax: "<#", the name (up to a blank or ">"), then parameters separated
// by blanks (space, tab, CR, LF), each "name", "name=value" or
// name="value with blanks or >", then ">". A quoted value ends at the next
// double quote; it holds no escapes. A tag without its ">" (or with an
// unclosed quote) is no tag: the rest of the template stays as it stands.
//
// A handler's text is HTML-escaped (& < > " ' become entities), so a value
// from an order can never add markup to the page; only a page rendered by a
// producer itself (the item lines) goes in as HTML. A tag the handler leaves
// alone, and a tag without a name, vanishes.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrix {

struct TTagParam {
  std::string Name;
  std::string Value;
};

class TTagParams {
 public:
  explicit TTagParams(std::vector<TTagParam> params) : params_(std::move(params)) {}
  // The value of the first parameter of that name, names compared without
  // regard to ASCII case; null when the tag has none.
  const std::string* Find(std::string_view name) const;
  const std::vector<TTagParam>& All() const { return params_; }

 private:
  std::vector<TTagParam> params_;
};

// What a handler puts in a tag's place; nothing when it sets neither.
class TTagReply {
 public:
  void SetText(std::string_view text);
  void SetHtml(std::string_view html) { html_.assign(html); }
  const std::string& Html() const { return html_; }

 private:
  std::string html_;
};

// Names are passed as written (compared case-sensitively by the handlers).
using THtmlTagEvent = std::function<void(const std::string& name, const TTagParams& params, TTagReply& reply)>;

class TPageProducer {
 public:
  THtmlTagEvent OnHTMLTag;

  std::string ContentFromString(std::string_view templateText) const;
};

std::string EscapeHtml(std::string_view text);

}  // namespace kestrix
