// The version resource of one program of the suite, with the product's
// version. Each program's link takes this file directly (not through a
// library), so the resource is in every program's bytes, where the
// platform's file-version reader finds it.
#include "platform/fileversion.h"
#include "product_version.h"

ZLV_FILE_VERSION_RESOURCE(zlv::kProductVersionMajor, zlv::kProductVersionMinor, zlv::kProductVersionBuild,
                          zlv::kProductVersionRevision);
