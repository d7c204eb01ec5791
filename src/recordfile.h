// The record file core behind every DATAFILE<T> (recordfile.cpp), as the library's own modules
// use it beyond what vxapi/datafiles.h gives programs.
#ifndef VX_RECORDFILE_H_
#define VX_RECORDFILE_H_

#include "vxapi.h"

namespace vx::detail {

// The number of whole records of `size` bytes in a record file, at most INT32_MAX; 0 for a closed
// file, -1 for an open one that cannot be measured.
LONG RecordFileCount(RecordFile file, ULONG size);

// The number of whole records in a record file as Length gives it, but -1 for an open file that
// cannot be measured. Length gives 0 then, which would make every record look missing to a
// caller that takes a record past the end of the file for an empty one.
template <typename T>
LONG MeasuredLength(DATAFILE<T>& file) {
  return RecordFileCount(Access::Core(file), sizeof(T));
}

}  // namespace vx::detail

#endif  // VX_RECORDFILE_H_
