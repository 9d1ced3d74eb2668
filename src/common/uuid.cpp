/*
 * Makes UUID texts with Boost, either random or derived from a namespace and a name, where equal
 * inputs give equal UUIDs.
 */
#include "common/uuid.hpp"

#include <boost/uuid/name_generator_sha1.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/string_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

namespace common {

std::string uuid_v4() {
  // One generator per thread, so calls share no state and need no lock.
  thread_local boost::uuids::random_generator gen;
  return boost::uuids::to_string(gen());
}

std::string uuid_v5(std::string_view namespace_uuid, std::string_view name) {
  boost::uuids::string_generator parse;
  boost::uuids::name_generator_sha1 gen(parse(std::string(namespace_uuid)));
  return boost::uuids::to_string(gen(name.data(), name.size()));
}

}  // namespace common
