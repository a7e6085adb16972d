// A stand-in for libsecret whose item deletion is refused; every other call is
// libsecret's own, which the stand-in links.
#pragma once

// The message of the refusal, reported as a D-Bus access-denied error.
#define KAVRI_REFUSED_REMOVAL_MESSAGE "Deleting the item was refused"

#ifdef __cplusplus
inline constexpr const char* kRefusedRemoval = KAVRI_REFUSED_REMOVAL_MESSAGE;
#endif
