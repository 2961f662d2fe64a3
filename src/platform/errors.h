// The platform's error numbers, as the suite logs them in its "Code:%d"
// lines. Every facility of the platform layer answers with these.
#pragma once

namespace platform {

inline constexpr long kErrorSuccess = 0;
inline constexpr long kErrorFileNotFound = 2;     // no such file, key or value
inline constexpr long kErrorPathNotFound = 3;
inline constexpr long kErrorAccessDenied = 5;
inline constexpr long kErrorInvalidHandle = 6;
inline constexpr long kErrorGenFailure = 31;       // any other failure of the host
inline constexpr long kErrorInvalidParameter = 87;  // also: no such process
inline constexpr long kErrorBadExeFormat = 193;    // not a program the machine can run
inline constexpr long kErrorMoreData = 234;        // the data does not fit the caller's buffer
inline constexpr long kErrorNoMoreItems = 259;
inline constexpr long kErrorNotAllAssigned = 1300;  // a privilege the token does not hold
inline constexpr long kErrorNoSuchPrivilege = 1313;

// The platform's number for a host errno.
long ErrorFromErrno(int error);

}  // namespace platform
