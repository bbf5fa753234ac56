/*
 * Supplies the migration step, which fails at once with kNotAvailable and changes nothing.
 */
#include "kClient/StartupBranches.h"

namespace Kest::Client {

Failure RunClientMigration() { return Failure(kNotAvailable); }

}  // namespace Kest::Client
