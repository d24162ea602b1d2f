/* the event log (served by the system process). */
#ifndef NTLAYER_EVENTLOG_H
#define NTLAYER_EVENTLOG_H

#include "ntlayer/base.h"

NT_BEGIN_DECLS

NT_END_DECLS

#endif
