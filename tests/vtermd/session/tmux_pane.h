// A detached tmux server of a test's own with one pane that runs a real
// client (Debian's telnet or rlogin), typed into and read like a user's.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "testsupport.h"

namespace vtermdtest {

class TmuxPane {
 public:
  TmuxPane(const std::string &command, int columns = 100, int rows = 30);
  ~TmuxPane();
  TmuxPane(const TmuxPane &) = delete;
  TmuxPane &operator=(const TmuxPane &) = delete;

  // Text typed as it is, then the keys named (Enter, C-c, ...).
  void Type(const std::string &text, const std::vector<std::string> &keys = {"Enter"}) const;
  // The pane's text, wrapped lines joined.
  std::string Text() const;
  // Waits until the pane shows text (its blanks at the end of a line aside).
  bool WaitFor(const std::string &text, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  // The pane's command (the client) has ended.
  bool Ended() const;
  // Ends the pane's command, as a user closing the window would.
  void Kill() const;

 private:
  testsupport::ChildResult Tmux(std::vector<std::string> args) const;
  std::string socket_;
};

}  // namespace vtermdtest
