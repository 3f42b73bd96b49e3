// How a library below the user interface gets a text of the interface
// language without depending on it: the host passes a LangText (in the client,
// GetLangConst of the language module). Unset, the built-in text is used.
#pragma once

#include <QString>
#include <functional>

namespace tessel {

// The language's text for key, or builtIn when the language has none.
using LangText = std::function<QString(const QString& key, const QString& builtIn)>;

inline QString TextOf(const LangText& lang, const QString& key, const QString& builtIn) {
  return lang ? lang(key, builtIn) : builtIn;
}

}  // namespace tessel
