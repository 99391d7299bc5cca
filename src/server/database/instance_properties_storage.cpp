// The singleton's instance-property rows. They live here rather than beside
// the singleton because they run statements, which the common library can't.

#include "common/multipurposesingleton.h"
#include "server/database/property_rows.h"

ResultCode MultiPurposeSingleton::loadInstanceProperties() {
  return loadPropertiesById(instanceProperties(), PropertyTable::instance, 0, 0);
}

ResultCode MultiPurposeSingleton::saveInstanceProperties(const std::string& id) {
  return saveInstancePropertiesToDatabase(PropertyTable::instance, id);
}
