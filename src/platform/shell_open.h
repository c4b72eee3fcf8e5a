#pragma once

// Opening addresses with the user's default handler. The address goes to the desktop's handler
// as one URI argument: nothing is ever run through a shell or a command line.

#include <string>
#include <string_view>

#include "core/result.h"

namespace moxu::platform {

// Hands the URI to its scheme's default application. Only http, https, mailto and file URIs are
// accepted; anything else is refused without looking for a handler.
Status shell_open(std::string_view uri);

// The web address a clipboard text stands for: an http or https address as it is, a text
// starting with "www." with "https://" in front. None for anything else (other schemes,
// blanks or control characters inside, no host).
Result<std::string> web_uri_from_text(std::string_view text);

// "mailto:" and the percent-encoded address, for a text (optionally starting with "mailto:")
// that is exactly one plain e-mail address. Header fields ("?attach=", "?cc=") and line
// breaks make the text no address.
Result<std::string> mailto_uri_from_text(std::string_view text);

// Opens what a clipboard text asks for: a text starting with "mailto:" as an e-mail address,
// anything else as a web address. A refused text is logged by its length only.
Status open_clipboard_target(std::string_view target);

}  // namespace moxu::platform
