/*
 * Turns the client's raw telnet stream into plain data bytes and edited login lines, answering
 * option negotiation on the way. OpenTelnetNegotiation must run first, because it fills the
 * TelnetState that the other readers depend on. ReadTelnetLine takes its input from
 * ReadTelnetByte, which handles commands inside its loop, so the state can change during any read.
 * Changes to the options, terminal type or window size set state.changed, which tells the session
 * to pass the new state on to the translator.
 */
#include "TelnetProtocol.h"

#include <string.h>

#include "ConnectionGuard.h"
#include "ZLOG.h"

namespace {

const int kSuboptionLimit = 8192;
// With its NUL a type takes up to 50 bytes, so state.terminalType must hold at least that many.
const size_t kTerminalTypeMax = 49;

// Nothing in this code clears the flag again once it is set, so several changes before the next
// data byte count as one.
void SetChanged(TelnetState &state) { state.changed = 1; }

// Agree to a change of one of our flags, once: the client's request gets the
// reply only when it changes the flag; otherwise it is already in force.
void Toggle(ZSocket &socket, TelnetState &state, DWORD &flag, DWORD wanted, BYTE reply, BYTE option) {
  // Staying silent when nothing changes keeps the two ends from acknowledging each other without
  // end. For example, doTerminalType starts at 1, so the client's first WILL for it draws no
  // second DO.
  if (flag == wanted) return;
  SendTelnetOption(socket, reply, option);
  flag = wanted;
  SetChanged(state);
}

// Entered after IAC SB has been read; takes the option byte and the data up to IAC SE. If the
// connection ends on the way, the state is left as it was.
void ReadTelnetSuboption(ZSocket &socket, TelnetState &state) {
  BYTE option;
  if (!socket.ReadByte(&option)) return;
  BYTE data[kSuboptionLimit + 1];
  int count = 0;
  while (count < kSuboptionLimit) {
    BYTE b;
    if (!socket.ReadByte(&b)) return;
    // Inside a suboption IAC is an escape: IAC SE ends the data and IAC IAC stands for one byte of
    // 255, which is stored once.
    if (b == TELNET_IAC) {
      BYTE c;
      if (!socket.ReadByte(&c)) return;
      if (c == TELNET_SE) break;
      if (c != TELNET_IAC) {
        ReportProtocolError("Badly formed suboption recieved: %x", static_cast<unsigned>(option));
        return;
      }
    }
    data[count++] = b;
  }
  // The buffer has one byte more than the limit, so this NUL fits even after 8192 bytes. The
  // strlen below relies on it.
  data[count] = 0;

  if (option == TELOPT_TTYPE) {
    // data[0] is the sub-command (IS); an empty type changes nothing.
    if (count < 2) return;
    const char *type = reinterpret_cast<const char *>(data + 1);
    size_t length = strlen(type);
    if (length == 0) return;
    if (length > kTerminalTypeMax) {
      ReportProtocolError("Terminal Type too long: %s", type);
      return;
    }
    memcpy(state.terminalType, type, length + 1);
    SetChanged(state);
  } else if (option == TELOPT_NAWS) {
    // Bytes the client left out count as zero; the translator replaces
    // sizes out of range.
    BYTE size[4] = {0, 0, 0, 0};
    for (int i = 0; i < 4 && i < count; ++i) size[i] = data[i];
    // Each size arrives high byte first: the bytes 0, 132, 0, 43 give 132 columns and 43 rows, and
    // 1, 44 would give 256 + 44 = 300 columns.
    state.columns = size[0] * 256u + size[1];
    state.rows = size[2] * 256u + size[3];
    SetChanged(state);
  }
}

void NegotiateTelnetOption(ZSocket &socket, TelnetState &state, BYTE command) {
  if (command == TELNET_SB) {
    ReadTelnetSuboption(socket, state);
    return;
  }
  // Commands without an option byte leave here, before the read below could swallow a data byte.
  if (command != TELNET_WILL && command != TELNET_WONT && command != TELNET_DO && command != TELNET_DONT) return;
  BYTE option;
  if (!socket.ReadByte(&option)) return;
  bool will = command == TELNET_WILL, wont = command == TELNET_WONT;
  bool doo = command == TELNET_DO;

  if (will || wont) {
    switch (option) {
      case TELOPT_ECHO:
        // We echo; the client must not.
        if (will) SendTelnetOption(socket, TELNET_DONT, TELOPT_ECHO);
        return;
      case TELOPT_SGA:
        if (will)
          Toggle(socket, state, state.doSuppressGoAhead, 1, TELNET_DO, TELOPT_SGA);
        else
          Toggle(socket, state, state.doSuppressGoAhead, 0, TELNET_DONT, TELOPT_SGA);
        return;
      case TELOPT_TTYPE:
        if (will) {
          // The type is asked for once per session, at the first WILL. This cannot depend on
          // Toggle, which sees the flag already at 1 then and does nothing.
          if (!state.terminalTypeRequested) {
            const BYTE start[3] = {TELNET_IAC, TELNET_SB, TELOPT_TTYPE};
            const BYTE send = TELQUAL_SEND;
            const BYTE end[2] = {TELNET_IAC, TELNET_SE};
            socket.SendAll(start, 3);
            socket.SendAll(&send, 1);
            socket.SendAll(end, 2);
            state.terminalTypeRequested = 1;
          }
          Toggle(socket, state, state.doTerminalType, 1, TELNET_DO, TELOPT_TTYPE);
        } else {
          Toggle(socket, state, state.doTerminalType, 0, TELNET_DONT, TELOPT_TTYPE);
        }
        return;
      case TELOPT_NAWS:
        if (will)
          Toggle(socket, state, state.doWindowSize, 1, TELNET_DO, TELOPT_NAWS);
        else
          Toggle(socket, state, state.doWindowSize, 0, TELNET_DONT, TELOPT_NAWS);
        return;
      default:
        SendTelnetOption(socket, TELNET_DONT, option);
        return;
    }
  }

  // Only DO and DONT get this far, since each case above returns; doo being false therefore means
  // DONT.
  switch (option) {
    case TELOPT_ECHO:
      Toggle(socket, state, state.willEcho, doo ? 1 : 0, doo ? TELNET_WILL : TELNET_WONT, TELOPT_ECHO);
      return;
    case TELOPT_SGA:
      Toggle(socket, state, state.willSuppressGoAhead, doo ? 1 : 0, doo ? TELNET_WILL : TELNET_WONT, TELOPT_SGA);
      return;
    default:
      SendTelnetOption(socket, TELNET_WONT, option);
      return;
  }
}

}  // namespace

bool SendTelnetCommand(ZSocket &socket, BYTE command) {
  const BYTE bytes[2] = {TELNET_IAC, command};
  return socket.SendAll(bytes, 2);
}

bool SendTelnetOption(ZSocket &socket, BYTE command, BYTE option) {
  const BYTE bytes[3] = {TELNET_IAC, command, option};
  return socket.SendAll(bytes, 3);
}

// The flags are set as if the client had already agreed to everything asked and offered below. An
// agreeing answer then needs no reply, while a refusal such as WONT NAWS turns doWindowSize from 1
// to 0 and is acknowledged with DONT. Starting with changed at 1 gets the defaults passed on even
// if the client negotiates nothing.
void OpenTelnetNegotiation(ZSocket &socket, TelnetState &state) {
  memset(&state, 0, sizeof state);
  state.changed = 1;
  state.willEcho = 1;
  state.willSuppressGoAhead = 1;
  state.doTerminalType = 1;
  state.doWindowSize = 1;
  state.doSuppressGoAhead = 1;
  strcpy(state.terminalType, "unknown");
  state.rows = 24;
  state.columns = 80;
  SendTelnetOption(socket, TELNET_DONT, TELOPT_ECHO);
  SendTelnetOption(socket, TELNET_DO, TELOPT_SGA);
  SendTelnetOption(socket, TELNET_DO, TELOPT_TTYPE);
  SendTelnetOption(socket, TELNET_DO, TELOPT_NAWS);
  SendTelnetOption(socket, TELNET_WILL, TELOPT_SGA);
  SendTelnetOption(socket, TELNET_WILL, TELOPT_ECHO);
}

bool ReadTelnetByte(ZSocket &socket, TelnetState &state, BYTE *byte) {
  for (;;) {
    BYTE b;
    if (!socket.ReadByte(&b)) return false;
    // A telnet line end is CR NUL or CR LF; either delivers the CR alone.
    if (state.lastByte == '\r' && (b == 0 || b == '\n')) continue;
    if (b != TELNET_IAC) {
      // Only delivered bytes are remembered. A negotiation between CR and LF leaves lastByte at
      // CR, so the LF is still dropped.
      state.lastByte = b;
      *byte = b;
      return true;
    }
    BYTE c;
    if (!socket.ReadByte(&c)) return false;
    BYTE data;
    switch (c) {
      case TELNET_IAC: data = 255; break;
      case TELNET_BRK:
      // Commands become the control characters that ReadTelnetLine edits with: 3 and 27 clear the
      // line, 8 erases one character.
      case TELNET_IP: data = 3; break;
      case TELNET_EC: data = 8; break;
      case TELNET_EL: data = 27; break;
      case TELNET_SB:
      case TELNET_WILL:
      case TELNET_WONT:
      case TELNET_DO:
      case TELNET_DONT:
        NegotiateTelnetOption(socket, state, c);
        continue;
      default:  // AO, AYT, GA, SE, NOP, DM and anything below SE
        continue;
    }
    state.lastByte = data;
    *byte = data;
    return true;
  }
}

// The buffer is terminated only when the result is true; after false it may hold part of a line
// without a NUL.
bool ReadTelnetLine(ZSocket &socket, TelnetState &state, char *buffer, int size, bool echo) {
  if (size < 1) return false;
  int n = 0;
  for (;;) {
    BYTE b;
    if (!ReadTelnetByte(socket, state, &b)) return false;
    switch (b) {
      case 8:
      case 127:
        if (n > 0) {
          --n;
          // Steps back, overwrites the character with a blank and steps back again.
          if (echo) socket.SendText("\b \b");
        }
        break;
      case 27:
      case 21:
      case 3:
        if (echo)
          for (int i = 0; i < n; ++i) socket.SendText("\b \b");
        n = 0;
        break;
      case '\r':
      // A bare LF ends the line too; one that follows a CR never arrives here, because
      // ReadTelnetByte drops it.
      case '\n':
        if (echo) socket.SendText("\r\n");
        buffer[n] = '\0';
        return true;
      default:
        // One place is kept for the NUL. With size 4, typing "abcd" stores "abc" and answers the
        // "d" with a bell, even when echo is off.
        if (n < size - 1) {
          buffer[n++] = static_cast<char>(b);
          if (echo) socket.SendAll(&b, 1);
        } else {
          const BYTE bell = 7;
          socket.SendAll(&bell, 1);
        }
        break;
    }
  }
}
