#pragma once
// A free TCP port on the loopback, for tests and benchmarks that start a server of their own (the
// port is free when asked; another process could take it before the server binds it).
#include <QtGlobal>

// 0 when no port could be had.
quint16 freeLoopbackPort();
