// natter-server migrate: copies everything of one database into another, new
// one (a SQLite file into PostgreSQL): users with their key hashes, status
// texts and profiles, relations, groups with their members, kept texts,
// invitations, bans, mutes and key ends, and the audit trail; then checks
// that the counts agree.
#ifndef NATTER_SERVER_OPS_MIGRATE_H_
#define NATTER_SERVER_OPS_MIGRATE_H_

#include <string>

#include "server/store/store.h"

namespace natter {
namespace server {

// from and to open; to must hold no users. False with the reason in *why;
// *report says what was copied.
bool Migrate(Store* from, Store* to, std::string* report, std::string* why);

}  // namespace server
}  // namespace natter

#endif  // NATTER_SERVER_OPS_MIGRATE_H_
