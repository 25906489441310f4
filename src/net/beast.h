#pragma once
// Asio plus Beast's HTTP: precompiled by the modules that serve or speak
// HTTP, so each of their files does not parse Beast again.
#include "net/asio_io.h"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
