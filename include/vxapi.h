// The board's data-file library: typed, shared, locked access to the board's files of
// fixed-size records, and the helpers the board's programs call.
//
// Including this header alone gives the whole public API.
#ifndef VXAPI_H_
#define VXAPI_H_

#include "vxapi/chat.h"
#include "vxapi/check.h"
#include "vxapi/datafiles.h"
#include "vxapi/failure.h"
#include "vxapi/inspect.h"
#include "vxapi/limits.h"
#include "vxapi/mend.h"
#include "vxapi/messages.h"
#include "vxapi/records.h"
#include "vxapi/sharedfile.h"
#include "vxapi/streams.h"
#include "vxapi/strings.h"
#include "vxapi/types.h"
#include "vxapi/userindex.h"
#include "vxapi/users.h"
#include "vxapi/version.h"

#endif  // VXAPI_H_
