// The telnet protocol engine: option negotiation (ECHO, SUPPRESS-GO-AHEAD,
// TERMINAL-TYPE, NAWS), the data byte reader and the login line reader. All
// state lives in the session's TelnetState.
#ifndef TELNETPROTOCOL_H
#define TELNETPROTOCOL_H

#include "TelnetState.h"
#include "ZSOCKET.h"
#include "win32.h"

#define TELNET_IAC 255
#define TELNET_DONT 254
#define TELNET_DO 253
#define TELNET_WONT 252
#define TELNET_WILL 251
#define TELNET_SB 250
#define TELNET_GA 249
#define TELNET_EL 248
#define TELNET_EC 247
#define TELNET_AYT 246
#define TELNET_AO 245
#define TELNET_IP 244
#define TELNET_BRK 243
#define TELNET_DM 242
#define TELNET_NOP 241
#define TELNET_SE 240

#define TELOPT_ECHO 1
#define TELOPT_SGA 3
#define TELOPT_TTYPE 24
#define TELOPT_NAWS 31
#define TELQUAL_SEND 1

// Sets the starting values and sends the opening requests and offers.
void OpenTelnetNegotiation(ZSocket &socket, TelnetState &state);
// The next data byte; false when the connection has ended or failed.
bool ReadTelnetByte(ZSocket &socket, TelnetState &state, BYTE *byte);
// An edited line of at most size - 1 characters; false when the connection
// ended first.
bool ReadTelnetLine(ZSocket &socket, TelnetState &state, char *buffer, int size, bool echo);
// IAC command, and IAC command option, each in one send.
bool SendTelnetCommand(ZSocket &socket, BYTE command);
bool SendTelnetOption(ZSocket &socket, BYTE command, BYTE option);

#endif
