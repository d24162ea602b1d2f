// Test fixture that stands in for the command interpreter as "cmd" in a
// root's system directory, until the layer has its own: "/c TEXT" runs TEXT
// with /bin/sh; "/c call SCRIPT&TEXT" runs the script first, then TEXT.
#include <unistd.h>

#include <string>

int main(int argc, char **argv) {
  if (argc < 3 || std::string(argv[1]) != "/c") return 2;
  std::string text;
  for (int i = 2; i < argc; ++i) text += (i > 2 ? " " : "") + std::string(argv[i]);
  std::string script;
  if (text.rfind("call ", 0) == 0) {
    size_t amp = text.find('&');
    script = text.substr(5, amp == std::string::npos ? std::string::npos : amp - 5);
    text = amp == std::string::npos ? "" : text.substr(amp + 1);
    // The script's Windows path in Linux form.
    if (script.size() > 1 && script[1] == ':') script = script.substr(2);
    for (char &c : script)
      if (c == '\\') c = '/';
  }
  if (script.empty()) {
    execl("/bin/sh", "sh", "-c", text.c_str(), static_cast<char *>(nullptr));
  } else {
    std::string both = ". \"$0\"\n" + text;
    execl("/bin/sh", "sh", "-c", both.c_str(), script.c_str(), static_cast<char *>(nullptr));
  }
  return 127;
}
