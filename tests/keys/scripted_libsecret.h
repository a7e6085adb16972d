// A stand-in for libsecret whose answers the test scripts through the
// environment (see scripted_libsecret.c); every call it does not script is
// libsecret's own.
#pragma once

// The messages of the failures it makes up.
#define KAVRI_SCRIPTED_TIMEOUT_MESSAGE "Timeout was reached"
#define KAVRI_SCRIPTED_SEARCH_MESSAGE "The search failed"
