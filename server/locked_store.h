// A Store that several event loops of one process share: every call of the
// engine underneath is made under one mutex, so the engine itself needs no
// thread safety of its own. The loops of one natter-server (ServerGroup) hold
// one such store; a single loop uses its engine directly.
#ifndef NATTER_SERVER_LOCKED_STORE_H_
#define NATTER_SERVER_LOCKED_STORE_H_

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "server/store.h"

namespace natter {
namespace server {

class LockedStore final : public Store {
 public:
  explicit LockedStore(std::unique_ptr<Store> engine) : engine_(std::move(engine)) {}

  bool Open(const std::string& location, bool seed, std::string* error) override;
  void Close() override;
  // The calling thread's copy of the engine's last error: another loop may
  // change the engine's own while the caller reads it.
  const std::string& LastError() const override;
  bool created() const override;

  bool AddLoadUsers(int count, std::string* error = nullptr) override;

  bool AddUser(int32_t id, const std::string& name, uint32_t key, std::string* error = nullptr) override;
  bool FindUser(int32_t id, UserRow* out) override;
  bool FindUserByName(const std::string& name, UserRow* out) override;
  bool CheckKey(int32_t id, uint32_t key) override;
  bool FindKeyHash(int32_t id, KeyHash* out) override;
  bool SetProfile(int32_t id, const std::string& profile) override;
  bool SetStatus(int32_t id, int16_t status, uint8_t detail, const std::string& text) override;

  int RelationKind(int32_t owner, int32_t other) override;
  bool SetRelation(int32_t owner, int32_t other, int kind) override;
  int CountRelations(int32_t owner) override;
  std::vector<RelationRow> Relations(int32_t owner) override;
  std::vector<Watcher> Watchers(int32_t other) override;

  bool CreateGroup(int32_t id, int32_t owner, const std::string& name, const std::string& text,
                   std::string* error = nullptr) override;
  bool FindGroup(int32_t id, GroupRow* out) override;
  std::vector<GroupRow> GroupsOf(int32_t user) override;
  std::vector<UserRow> Members(int32_t groupId) override;
  bool IsMember(int32_t groupId, int32_t user) override;
  int CountMembers(int32_t groupId) override;
  int CountGroupsOf(int32_t user) override;
  bool AddMember(int32_t groupId, int32_t user) override;

  bool StoreText(int32_t recipient, int32_t sender, int32_t groupId, const std::string& text, int limit) override;
  std::vector<StoredText> KeptTexts(int32_t recipient) override;
  bool DeleteTexts(int32_t recipient, int64_t upToSeq) override;
  int CountTexts(int32_t recipient) override;

  bool AddInvitation(const Invitation& invitation) override;
  bool TakeInvitation(const Invitation& invitation) override;
  std::vector<Invitation> InvitationsFor(int32_t invitee) override;

  bool SharesLoginFailures() const override;
  uint64_t CountLoginFailure(const std::string& key, const LockPolicy& policy) override;
  uint64_t LoginLockedFor(const std::string& key) override;
  void ClearLoginFailures(const std::string& key) override;
  void ForgetLoginFailures(const std::string& prefix, uint64_t forgetMs) override;

 private:
  mutable std::mutex mutex_;
  std::unique_ptr<Store> engine_;
};

}  // namespace server
}  // namespace natter

#endif  // NATTER_SERVER_LOCKED_STORE_H_
