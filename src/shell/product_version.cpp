/*
 * Includes the header so that its extern declaration gives this const array external linkage;
 * alone it would be file-local.
 */
#include "shell/product_version.h"

namespace zorvex::shell {

const char kProductVersion[] = "0.1.33";

}  // namespace zorvex::shell
