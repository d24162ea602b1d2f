/* processes, threads, synchronisation, pipes, files, environment, paths, module paths, text and code pages. */
#ifndef NTLAYER_KERNEL_H
#define NTLAYER_KERNEL_H

#include "ntlayer/base.h"

NT_BEGIN_DECLS

NT_END_DECLS

#endif
