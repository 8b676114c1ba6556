/*
 * Serializes a shared Store: each method takes mutex_ for the whole of one engine call, then
 * forwards its arguments and result unchanged. The lock covers only single calls. A sequence made
 * by one loop, such as reading KeptTexts, deleting a text and then storing one, can still have
 * another loop's calls land between its steps. A vector result is built by the engine while the
 * lock is held, so the caller never sees a list that is only half written. The engine is owned
 * through engine_ and is reached only through these methods.
 */
#include "server/locked_store.h"

namespace natter {
namespace server {

bool LockedStore::Open(const std::string& location, bool seed, std::string* error) {
  // Open and Close take the same mutex as every query, so no other loop's call can run while the
  // engine is being opened or closed.
  std::lock_guard<std::mutex> lock(mutex_);
  return engine_->Open(location, seed, error);
}

void LockedStore::Close() {
  std::lock_guard<std::mutex> lock(mutex_);
  engine_->Close();
}

// mutex_ is declared mutable, which lets const members such as this one lock it.
bool LockedStore::created() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return engine_->created();
}

bool LockedStore::AddLoadUsers(int count, std::string* error) {
  std::lock_guard<std::mutex> lock(mutex_);
  return engine_->AddLoadUsers(count, error);
}

bool LockedStore::AddUser(int32_t id, const std::string& name, uint32_t key, std::string* error) {
  std::lock_guard<std::mutex> lock(mutex_);
  return engine_->AddUser(id, name, key, error);
}

bool LockedStore::FindUser(int32_t id, UserRow* out) {
  std::lock_guard<std::mutex> lock(mutex_);
  return engine_->FindUser(id, out);
}

bool LockedStore::FindUserByName(const std::string& name, UserRow* out) {
  std::lock_guard<std::mutex> lock(mutex_);
  return engine_->FindUserByName(name, out);
}

bool LockedStore::CheckKey(int32_t id, uint32_t key) {
  std::lock_guard<std::mutex> lock(mutex_);
  return engine_->CheckKey(id, key);
}

bool LockedStore::FindKeyHash(int32_t id, KeyHash* out) {
  std::lock_guard<std::mutex> lock(mutex_);
  return engine_->FindKeyHash(id, out);
}

bool LockedStore::SetProfile(int32_t id, const std::string& profile) {
  std::lock_guard<std::mutex> lock(mutex_);
  return engine_->SetProfile(id, profile);
}

bool LockedStore::SetStatus(int32_t id, int16_t status, uint8_t detail, const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  return engine_->SetStatus(id, status, detail, text);
}

// A caller that needs a consistent pair, such as the kind in both directions between two users,
// gets it from two separate locked calls, and another loop may write between them.
int LockedStore::RelationKind(int32_t owner, int32_t other) {
  std::lock_guard<std::mutex> lock(mutex_);
  return engine_->RelationKind(owner, other);
}

bool LockedStore::SetRelation(int32_t owner, int32_t other, int kind) {
  std::lock_guard<std::mutex> lock(mutex_);
  return engine_->SetRelation(owner, other, kind);
}

int LockedStore::CountRelations(int32_t owner) {
  std::lock_guard<std::mutex> lock(mutex_);
  return engine_->CountRelations(owner);
}

std::vector<RelationRow> LockedStore::Relations(int32_t owner) {
  std::lock_guard<std::mutex> lock(mutex_);
  return engine_->Relations(owner);
}

std::vector<Watcher> LockedStore::Watchers(int32_t other) {
  std::lock_guard<std::mutex> lock(mutex_);
  return engine_->Watchers(other);
}

bool LockedStore::CreateGroup(int32_t id, int32_t owner, const std::string& name, const std::string& text, std::string* error) {
  std::lock_guard<std::mutex> lock(mutex_);
  return engine_->CreateGroup(id, owner, name, text, error);
}

bool LockedStore::FindGroup(int32_t id, GroupRow* out) {
  std::lock_guard<std::mutex> lock(mutex_);
  return engine_->FindGroup(id, out);
}

std::vector<GroupRow> LockedStore::GroupsOf(int32_t user) {
  std::lock_guard<std::mutex> lock(mutex_);
  return engine_->GroupsOf(user);
}

std::vector<UserRow> LockedStore::Members(int32_t groupId) {
  std::lock_guard<std::mutex> lock(mutex_);
  return engine_->Members(groupId);
}

bool LockedStore::IsMember(int32_t groupId, int32_t user) {
  std::lock_guard<std::mutex> lock(mutex_);
  return engine_->IsMember(groupId, user);
}

int LockedStore::CountMembers(int32_t groupId) {
  std::lock_guard<std::mutex> lock(mutex_);
  return engine_->CountMembers(groupId);
}

int LockedStore::CountGroupsOf(int32_t user) {
  std::lock_guard<std::mutex> lock(mutex_);
  return engine_->CountGroupsOf(user);
}

bool LockedStore::AddMember(int32_t groupId, int32_t user) {
  std::lock_guard<std::mutex> lock(mutex_);
  return engine_->AddMember(groupId, user);
}

// The limit goes to the engine in the same locked call as the insert, so whatever check the engine
// makes against it sees no other store call in between.
bool LockedStore::StoreText(int32_t recipient, int32_t sender, int32_t groupId, const std::string& text, int limit) {
  std::lock_guard<std::mutex> lock(mutex_);
  return engine_->StoreText(recipient, sender, groupId, text, limit);
}

std::vector<StoredText> LockedStore::KeptTexts(int32_t recipient) {
  std::lock_guard<std::mutex> lock(mutex_);
  return engine_->KeptTexts(recipient);
}

// Every kept text of the recipient up to and including upToSeq goes in one locked call.
bool LockedStore::DeleteTexts(int32_t recipient, int64_t upToSeq) {
  std::lock_guard<std::mutex> lock(mutex_);
  return engine_->DeleteTexts(recipient, upToSeq);
}

int LockedStore::CountTexts(int32_t recipient) {
  std::lock_guard<std::mutex> lock(mutex_);
  return engine_->CountTexts(recipient);
}

bool LockedStore::AddInvitation(const Invitation& invitation) {
  std::lock_guard<std::mutex> lock(mutex_);
  return engine_->AddInvitation(invitation);
}

bool LockedStore::TakeInvitation(const Invitation& invitation) {
  std::lock_guard<std::mutex> lock(mutex_);
  return engine_->TakeInvitation(invitation);
}

std::vector<Invitation> LockedStore::InvitationsFor(int32_t invitee) {
  std::lock_guard<std::mutex> lock(mutex_);
  return engine_->InvitationsFor(invitee);
}

bool LockedStore::SharesLoginFailures() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return engine_->SharesLoginFailures();
}

// The failure count and the lock policy are applied by the engine within one locked call.
uint64_t LockedStore::CountLoginFailure(const std::string& key, const LockPolicy& policy) {
  std::lock_guard<std::mutex> lock(mutex_);
  return engine_->CountLoginFailure(key, policy);
}

uint64_t LockedStore::LoginLockedFor(const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  return engine_->LoginLockedFor(key);
}

void LockedStore::ClearLoginFailures(const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  engine_->ClearLoginFailures(key);
}

void LockedStore::ForgetLoginFailures(const std::string& prefix, uint64_t forgetMs) {
  std::lock_guard<std::mutex> lock(mutex_);
  engine_->ForgetLoginFailures(prefix, forgetMs);
}

const std::string& LockedStore::LastError() const {
  // A function-local thread_local is shared by every LockedStore used on this thread. The returned
  // reference stays valid only until the same thread calls LastError again, on this store or on
  // any other.
  thread_local std::string copy;
  std::lock_guard<std::mutex> lock(mutex_);
  // The copy is taken under the lock, so another loop's engine call cannot change the string while
  // it is copied.
  copy = engine_->LastError();
  return copy;
}


}  // namespace server
}  // namespace natter
