/*
 * Defines the table of built-in policies declared in gpo_default.h: six policy rows, then the row
 * of null pointers that ends it.
 */
#include "gpo_default.h"

namespace ostrel {

// The first bound counts the six policies plus the ending row, so adding a policy means raising it
// here and in gpo_default.h together, or the two declarations conflict.
const char* const gpo_default[7][4] = {
    {"888cd19b-352d-11f0-a8cc-3cecefce9ac2", "Ostrel: Can Login Admin Interface",
     "Make it possible to Login into Admin Interface from Ostrel", "false"},
    {"a1b2c3d4-452e-11f0-b1cc-1a2b3c4d5e01", "Ostrel: Can Change Password",
     "Allow users to change their own password via the API", "true"},
    {"a1b2c3d4-452e-11f0-b1cc-1a2b3c4d5e02", "Ostrel: Can Manage Users",
     "Allow creating, editing and deleting users in admin interface", "false"},
    {"a1b2c3d4-452e-11f0-b1cc-1a2b3c4d5e03", "Ostrel: Can Manage Groups",
     "Allow creating, editing and deleting groups in admin interface", "false"},
    {"a1b2c3d4-452e-11f0-b1cc-1a2b3c4d5e04", "Ostrel: Can Manage Services",
     "Allow creating, editing and deleting services in admin interface", "false"},
    {"a1b2c3d4-452e-11f0-b1cc-1a2b3c4d5e05", "Ostrel: Can Export Import Database",
     "Allow exporting and importing domain databases", "false"},
    {nullptr, nullptr, nullptr, nullptr},
};

}  // namespace ostrel
