#include "support/board.h"
