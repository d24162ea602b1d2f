/*
 * Runs one command in a tmux server reached through a socket file made for this object, by
 * starting the tmux program anew for each action. The constructor creates session "t", and the
 * later calls address it by that name; the socket path is the only state kept here. Typing does
 * not wait for a reaction, so a caller types and then polls the screen with WaitFor.
 */
#include "tmux_pane.h"

#include <unistd.h>

#include <atomic>
#include <stdexcept>

namespace vtermdtest {

namespace {
// Numbers the panes of this process: with pid 4242 the second socket is /tmp/tvtest-pane-4242-2.
// Being atomic, it gives panes made on different threads different paths.
std::atomic<int> g_panes{0};
}

TmuxPane::TmuxPane(const std::string &command, int columns, int rows)
    : socket_("/tmp/tvtest-pane-" + std::to_string(getpid()) + "-" + std::to_string(++g_panes)) {
  testsupport::ChildResult r =
      Tmux({"new-session", "-d", "-s", "t", "-x", std::to_string(columns), "-y", std::to_string(rows), command});
  if (r.exit_code != 0) throw std::runtime_error("tmux: " + r.err);
  // The pane stays when its command ends, so that its last words can be read.
  Tmux({"set-option", "-t", "t", "remain-on-exit", "on"});
}

TmuxPane::~TmuxPane() {
  Tmux({"kill-server"});
  unlink(socket_.c_str());
}

testsupport::ChildResult TmuxPane::Tmux(std::vector<std::string> args) const {
  args.insert(args.begin(), {"/usr/bin/tmux", "-S", socket_});
  return testsupport::RunProgram(args, "", 0, std::chrono::seconds(20));
}

void TmuxPane::Type(const std::string &text, const std::vector<std::string> &keys) const {
  // With -l tmux types "Enter" as five letters; without it, as for the keys below, it presses the
  // key of that name.
  if (!text.empty()) Tmux({"send-keys", "-t", "t", "-l", text});
  for (const std::string &key : keys) Tmux({"send-keys", "-t", "t", key});
}

std::string TmuxPane::Text() const { return Tmux({"capture-pane", "-p", "-J", "-t", "t"}).out; }

bool TmuxPane::WaitFor(const std::string &text, std::chrono::milliseconds timeout) const {
  // "login: " is looked for as "login:". Text of blanks only becomes empty and is found at once.
  std::string trimmed = text.substr(0, text.find_last_not_of(' ') + 1);
  return testsupport::WaitUntil([&] { return Text().find(trimmed) != std::string::npos; }, timeout);
}

// The query depends on remain-on-exit, which keeps the dead pane to be asked about. After Kill()
// no server answers, so this is false.
bool TmuxPane::Ended() const { return Tmux({"display-message", "-p", "-t", "t", "#{pane_dead}"}).out == "1\n"; }

void TmuxPane::Kill() const { Tmux({"kill-server"}); }

}  // namespace vtermdtest
