// Built only by the layering test, as a file of the platform layer would be:
// the application's headers must not be found.
#include "access.h"
