#pragma once

#include "backend.h"

namespace devbackend {

// The account named by the bearer token; 401 without a known one. Marks the requesting device
// as seen.
Account& requireAccount(Backend& b, const Request& r);
// 429 with "retryAfterSec" once the caller has used up the bucket.
void throttle(Backend& b, const std::string& bucket, const Request& r);

Response createAccount(Backend& b, const Request& r);
Response signIn(Backend& b, const Request& r);
Response me(Backend& b, const Request& r);
Response deleteAccount(Backend& b, const Request& r);
Response registerDevice(Backend& b, const Request& r);
Response listDevices(Backend& b, const Request& r);
Response revokeDevice(Backend& b, const Request& r, const std::string& id);
Response redeem(Backend& b, const Request& r);
Response startFreePlan(Backend& b, const Request& r);
Response claimFreePlan(Backend& b, const std::string& id);

Response linkEmailStart(Backend& b, const Request& r);
Response linkEmailVerify(Backend& b, const Request& r);
Response unlinkEmail(Backend& b, const Request& r);
Response recoveryStart(Backend& b, const Request& r);
Response recoveryVerify(Backend& b, const Request& r);

Response servers(Backend& b, const Request& r);
Response subscription(Backend& b, const Request& r);

}  // namespace devbackend
