// The stand-in libut.dll: utIsInterruptPending says whether Ctrl-C was
// pressed, on the schedule the host set for the call.
#include "standin_state.h"

extern "C" bool utIsInterruptPending(void) { return standin_interrupt_pending(); }
