#include "app/syncback/sync_back_test_fixture.h"
