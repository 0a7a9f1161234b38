// The trust of a system with one user (DOS): nobody else can change a
// folder or a file, so no open is ever refused and the refusal's text is
// not linked.
#include "trust.h"

IoResult Trusted(IoResult opened) { return opened; }
