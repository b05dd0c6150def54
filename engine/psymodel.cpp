// The psychoacoustic model (bodies follow).
#include "engine/psymodel.h"
