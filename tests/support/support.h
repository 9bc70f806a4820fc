// Shared helpers for the test suites.
#pragma once
