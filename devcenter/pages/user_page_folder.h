// The folder where the device manager writes the pages it makes for the user (the GeldKarte list, the
// support form): the user's own cache folder, made 0700, each page 0600 and replaced whole, never a
// shared temporary folder where another user could plant or read a page.
#pragma once

#include <filesystem>
#include <string_view>

std::filesystem::path UserPageFolder();
// Writes the page; false when the folder or the file cannot be made or is not the user's alone.
bool WriteUserPage(const char* name, std::string_view text);
