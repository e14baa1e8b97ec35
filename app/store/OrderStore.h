// The order store's shipped form: one schema text (statements separated by
// ";" at a line end) run through the database component makes a new
// db/Kestrix.qlbd at build time. The program itself only upgrades a store
// (FormMain_store.cpp); it never creates the base tables. No Qt here: the
// generator runs as a plain build tool.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestrix {

// The schema version a new store ships with; it needs no upgrade.
inline constexpr std::string_view kStoreVersion = "4.8";
// The sender address a new installation ships with; sending e-mail is refused
// until the user sets a real one.
inline constexpr std::string_view kPlaceholderSender = "you@example.com";
// The file name of the store inside the program folder.
inline constexpr std::string_view kStoreFileName = "db/Kestrix.qlbd";

// The tables in the order the schema creates them.
const std::vector<std::string>& StoreTableNames();
// The statements of the schema text, trimmed, without empty ones.
std::vector<std::string> SplitStatements(std::string_view text);

// Makes a new store file at `path` (replacing none: an existing file raises)
// and runs every schema statement through a database component on it.
void CreateOrderStore(const std::string& path);

}  // namespace kestrix
