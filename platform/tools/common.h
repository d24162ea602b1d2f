// What the layer's administration tools share: error texts, the hint when the
// system process is not running, Windows paths, message tables.
#pragma once

#include "ntlayer/base.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ntl::tools {

// True for the help switches the tools share: --help, -h and /?.
bool is_help_switch(const std::string &arg);
// The command word or switch in lower case: commands match without case.
std::string lowered(std::string word);

// "The specified service does not exist as an installed service." and so on.
std::string error_text(DWORD code);
// Prints "<tool>: <what> failed: <code>: <text>" (plus how to start the system
// process when it is not running) on standard error.
void report(const char *tool, const std::string &what, DWORD code);

// A time in seconds since 1970 through strftime, in local time or UTC.
std::string time_text(int64_t seconds, const char *format, bool utc = false);

// The Linux file that a Windows path names (C:\x\y.exe is /x/y.exe, or /x/y
// when that does not exist); empty for another drive or a UNC path.
std::string linux_path(const std::string &windows_path);

// The message table bytes in an executable's ".nt_msgtable" ELF section;
// nullopt with a reason when the file has none.
std::optional<std::string> read_message_table(const std::string &linux_file, std::string *why);
// The text of a message identifier in message-table bytes.
std::optional<std::string> find_message(const std::string &table, uint32_t id);
// Inserts the strings into a message text (%1..%99, %n, %r, %t, %%, %0).
std::string format_message(const std::string &text, const std::vector<std::string> &strings);

// The message tables of an EventMessageFile value (Windows paths separated by
// ';', %SystemRoot% expanded); when some file gives none, why.
std::vector<std::string> message_tables(const std::string &event_message_file, std::string *why);
// An event's text through the first table that has its identifier, without
// carriage returns and trailing line ends; nullopt when none has it.
std::optional<std::string> event_text(const std::vector<std::string> &tables, uint32_t id,
                                      const std::vector<std::string> &strings);
// The event's text, or its insertion strings separated by spaces when no
// table has its identifier: for readers that take one line of text.
std::string plain_event_text(const std::vector<std::string> &tables, uint32_t id,
                             const std::vector<std::string> &strings);

// What an event's reporter chose (its source, its strings, its account)
// with control characters shown as \xNN, so that an event cannot move the
// cursor, erase its own header or print a false one on a terminal, nor
// smuggle them into the system log. The controls of UTF-8 (C2 80 to C2 9F)
// count too. Line ends at the end of a text (a logger's message often has
// one) are dropped, not shown.
std::string escape_controls(const std::string &text);

}  // namespace ntl::tools
