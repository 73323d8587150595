// KeyDecoder: turns the bytes read from stdin into key presses, so that the
// escape sequences of arrow and page keys ("\x1b[C", "\x1b[5~") are taken
// as those keys and never as the letters they contain. Keeps a partial
// sequence between reads. Used only by the thread that runs run().
#ifndef LAUNCHER_CONSOLE_UI_KEY_DECODER_H
#define LAUNCHER_CONSOLE_UI_KEY_DECODER_H

#include <string>
#include <string_view>
#include <vector>

namespace console_ui {

enum class KeyKind { kCharacter, kUp, kDown, kPageUp, kPageDown, kHome, kEnd, kEscape, kOther };

struct Key {
  KeyKind kind = KeyKind::kOther;
  char character = 0;  // for kCharacter: the byte, letters folded to lower case
};

class KeyDecoder {
 public:
  // A lone escape byte at the end of the bytes is kept until the next call
  // tells whether a sequence follows; flush() ends it as kEscape.
  std::vector<Key> feed(std::string_view bytes);
  std::vector<Key> flush();

 private:
  std::string pending_;
};

}  // namespace console_ui

#endif  // LAUNCHER_CONSOLE_UI_KEY_DECODER_H
