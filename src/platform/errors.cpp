/*
 * Maps host errno values to the platform's numbers. Several share one, so the errno cannot be
 * recovered: EACCES, EPERM and EROFS all become 5.
 */
#include "platform/errors.h"

#include <cerrno>

namespace platform {

long ErrorFromErrno(int error) {
  switch (error) {
    case 0:
      return kErrorSuccess;
    case ENOENT:
      return kErrorFileNotFound;
    case ENOTDIR:
      return kErrorPathNotFound;
    case EACCES:
    case EPERM:
    case EROFS:
      return kErrorAccessDenied;
    case ENOEXEC:
      return kErrorBadExeFormat;
    case EINVAL:
    case ESRCH:
      return kErrorInvalidParameter;
    default:
      return kErrorGenFailure;
  }
}

}  // namespace platform
