// JSON values of the attack record and its parts, for callers that embed them in larger messages
// (the platform's attack message puts agent_id first and then every key of the record). Strings are
// already valid UTF-8, so any dump of these values succeeds.
#pragma once

#include <nlohmann/json.hpp>

#include "attack/attack.h"
#include "attack/banner.h"
#include "core/error.h"

namespace mirelock::attack {

// Appends the record's keys, in order and with the omissions of MarshalAttack, to `object`
// (which must be an object or null).
void AppendAttackJSON(const Attack& attack, nlohmann::ordered_json& object);
nlohmann::ordered_json AttackToJSON(const Attack& attack);
core::Result<Attack> AttackFromJSON(const nlohmann::json& value);

nlohmann::ordered_json CredentialsToJSON(const Credentials& creds);
core::Result<Credentials> CredentialsFromJSON(const nlohmann::json& value);

nlohmann::ordered_json CVESignatureToJSON(const CVESignature& sig);
core::Result<CVESignature> CVESignatureFromJSON(const nlohmann::json& value);

// The members of a banner object (the caller has checked that it is one); a member of the wrong
// type throws core::json::Mismatch.
CustomBanner ReadCustomBanner(const nlohmann::json& object);
// Texts as they are: the message that carries the banners is dumped with invalid UTF-8 replaced.
nlohmann::ordered_json CustomBannerToJSON(const CustomBanner& banner);

}  // namespace mirelock::attack
