#include "velder/utils/ownership.hpp"

#include "omblen/access_control.hpp"
#include "omblen/log/logger.hpp"
#include "velder/utils/ownership_ids.hpp"

namespace velder::utils {

namespace {

omblen::log::Logger& logger() {
  static omblen::log::Logger& l = omblen::log::get_logger("velder.utils.ownership");
  return l;
}

}  // namespace

void check_owner(const std::optional<std::string>& owner, const std::optional<std::string>& group) {
  if (owner) detail::lookup_uid(*owner);
  if (group) detail::lookup_gid(*group);
}

void smart_chown(const std::string& path, const std::optional<std::string>& owner,
                 const std::optional<std::string>& group, omblen::Platform platform,
                 omblen::AccessControl* acl) {
  if (!owner && !group) return;

  if (platform == omblen::Platform::Windows) {
    // Windows has no group ownership; the owner is granted access instead.
    if (!owner) return;
    omblen::AccessControl& control = acl ? *acl : omblen::default_access_control();
    logger().debug("Granting {} all access to {}", *owner, path);
    control.add_all_access(path, *owner);
    return;
  }

  const std::uint32_t uid = owner ? detail::lookup_uid(*owner) : static_cast<std::uint32_t>(-1);
  const std::uint32_t gid = group ? detail::lookup_gid(*group) : static_cast<std::uint32_t>(-1);
  logger().debug("Changing ownership of {} to {}:{}", path, owner.value_or("-"), group.value_or("-"));
  detail::change_owner(path, uid, gid);
}

}  // namespace velder::utils
