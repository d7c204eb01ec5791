// The hashed user-name and alias indexes.
#include "sharedfile_internal.h"

LONG USERS_IDX::Search(const char*) { return 0; }
LONG USERS_IDX::Insert(const char*, LONG) { return 0; }
LONG USERS_IDX::Replace(const char*, const char*) { return 0; }
SHORT VxSearchIndices(const char*) { return -1; }
