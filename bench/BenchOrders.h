// The generated orders of the benchmarks: 20 columns of integers, texts of
// 10 to 60 characters, two dates and an amount, made from a seed, so that
// every side of a comparison works on the same records.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>

#include "tables/QlbColumns.h"

namespace qlb::bench {

// One generated record with its dates and texts in two forms: dates packed and as text, texts as
// UTF-8 and in the engine's code page. AnsiText has 21 slots so that the 1-based column numbers
// index it directly; slot 0 and the slots of number and date columns stay empty.
struct Order {
  int32_t OrderNo;
  int32_t CustomerNo;
  int32_t OrderDate;  // packed: year << 9 | month << 5 | day
  int32_t ShipDate;
  std::string OrderDateText;  // "YYYY-MM-DD"
  std::string ShipDateText;
  std::string Status, FirstName, LastName, Email, Phone, Street, City, Zip, Country, Company, Payment, Shipping;
  int32_t ItemCount;
  double Total;
  std::string Notes, Reference;
  // The text columns in the engine's 8-bit code page, by column number.
  std::array<std::string, 21> AnsiText;
};

// Column numbers (1-based) and the table's layout.
enum : int32_t {
  // These follow the order of kColumns, where column n stands at index n - 1: kTotal is 18 and its
  // entry is kColumns[17]. The twelve from kStatus to kShipping must stay in a row, because Make
  // fills their AnsiText slots in one loop.
  kOrderNo = 1, kCustomerNo, kOrderDate, kShipDate, kStatus, kFirstName, kLastName, kEmail, kPhone, kStreet,
  kCity, kZip, kCountry, kCompany, kPayment, kShipping, kItemCount, kTotal, kNotes, kReference
};

// Size is 0 for integer and date columns, which have neither a length nor decimals.
struct ColumnSpec {
  const char* Name;
  uint16_t Type;
  int32_t Size;  // characters of a text column, decimals of a Float
};

inline const std::array<ColumnSpec, 20> kColumns = {{
    {"OrderNo", kColumnLongInt, 0},    {"CustomerNo", kColumnLongInt, 0}, {"OrderDate", kColumnDate, 0},
    {"ShipDate", kColumnDate, 0},      {"Status", kColumnString, 12},     {"FirstName", kColumnString, 20},
    {"LastName", kColumnString, 30},   {"Email", kColumnString, 60},      {"Phone", kColumnString, 20},
    {"Street", kColumnString, 40},     {"City", kColumnString, 30},       {"Zip", kColumnString, 10},
    {"Country", kColumnString, 30},    {"Company", kColumnString, 40},    {"Payment", kColumnString, 20},
    {"Shipping", kColumnString, 20},   {"ItemCount", kColumnLongInt, 0},  {"Total", kColumnFloat, 2},
    {"Notes", kColumnString, 60},      {"Reference", kColumnString, 24},
}};

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
inline void CivilFromDays(int64_t z, int32_t& y, int32_t& m, int32_t& d) {
  // Moves day 0 to 1 March of the year 0, so that a leap day falls at the end of a counted year.
  // Traced for 17897: z becomes 737365, era 5, doe 6880, yoe 18, doy 306 and mp 10, which gives
  // 2019-01-01.
  z += 719468;
  // An era is 400 years or 146097 days. Division truncates toward zero, so negative values are
  // shifted first to round down, which keeps doe between 0 and 146096.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Takes out the leap days passed so far, so that dividing by 365 cannot run ahead into the next
  // year.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0, and five of them in a row from March take 153 days. January and
  // February come out as 10 and 11 and belong to the next calendar year, hence the 1 added to y
  // below.
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int32_t>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int32_t>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int32_t>(yoe + era * 400 + (m <= 2 ? 1 : 0));
}

inline void MakeDate(int64_t days, int32_t& packed, std::string& text) {
  int32_t y, m, d;
  CivilFromDays(days, y, m, d);
  // Five bits hold the day and four the month, so packed values sort as their dates do. 2019-01-01
  // becomes 2019 * 512 + 32 + 1 = 1033761.
  packed = (y << 9) | (m << 5) | d;
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d", y, m, d);
  text = buffer;
}

// The stored texts are Windows-1252; the generator's few non-ASCII letters
// arrive as UTF-8 and go in converted, so that both engines keep the same
// characters.
inline std::string Ansi(const std::string& utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size(); ++i) {
    const auto b = static_cast<unsigned char>(utf8[i]);
    // Lead byte C3 covers U+00C0 to U+00FF, whose Windows-1252 byte is the second UTF-8 byte plus
    // 0x40: ü is C3 BC and becomes FC. Other bytes are copied as they are, so a letter outside
    // that range must not be added to the word lists without extending this.
    if (b == 0xC3 && i + 1 < utf8.size()) {
      out += static_cast<char>(0x40 + static_cast<unsigned char>(utf8[++i]));
    } else {
      out += static_cast<char>(b);
    }
  }
  return out;
}

// Draws orders from one running random sequence. An order therefore depends on the seed, the
// customer count and the draws made before it, not on its number alone; sides that are to agree
// must make the same calls in the same order.
class OrderGenerator {
 public:
  // customers must be at least 1, as Make takes a remainder by it.
  OrderGenerator(uint64_t seed, int32_t customers) : rng_(seed), customers_(customers) {}

  Order Make(int32_t orderNo) {
    static const char* const kFirst[] = {"Anna", "Bernhard", "Clara", "Dominik", "Elisabeth", "Friedrich",
                                         "Greta", "Heinrich", "Ingrid", "Johannes", "Katharina", "Ludwig",
                                         "Margarete", "Nikolaus", "Ottilie", "Paul", "Rosalind", "Sebastian"};
    static const char* const kLast[] = {"Abernathy", "Baumgartner", "Castellano", "Dufresne", "Eichhorn",
                                        "Fitzgerald", "Grünewald", "Hollingsworth", "Iwanowski", "Jankowski",
                                        "Kowalczyk", "Lindqvist", "Montgomery", "Nakamura", "Oppenheimer",
                                        "Pemberton", "Quintero", "Rasmussen", "Schuhmacher", "Thornbury"};
    static const char* const kCities[] = {"Aberdeen", "Bratislava", "Copenhagen", "Dortmund", "Eindhoven",
                                          "Frankfurt am Main", "Gothenburg", "Heidelberg", "Innsbruck",
                                          "Johannesburg", "Kaiserslautern", "Ljubljana", "Mönchengladbach"};
    static const char* const kStreets[] = {"Lindenstraße", "Market Street", "Rue de la République",
                                           "Kastanienallee", "Church Lane", "Via Giuseppe Garibaldi",
                                           "Am Hauptbahnhof", "Station Road", "Schillerplatz"};
    static const char* const kCountries[] = {"Germany", "Austria", "Switzerland", "United Kingdom",
                                             "Netherlands", "Denmark", "Sweden", "United States of America"};
    static const char* const kStatusNames[] = {"New", "Paid", "Shipped", "Cancelled", "Returned", "On hold"};
    static const char* const kPaymentNames[] = {"Credit card", "Bank transfer", "Cash on delivery", "Invoice"};
    static const char* const kShippingNames[] = {"Standard parcel", "Express", "Freight", "Pick-up"};
    static const char* const kWords[] = {"please", "deliver", "before", "noon", "ring", "twice", "leave",
                                         "with", "neighbour", "gift", "wrap", "fragile", "invoice", "separate",
                                         "call", "on", "arrival", "back", "door", "thanks"};
    Order o;
    o.OrderNo = orderNo;
    o.CustomerNo = 1 + static_cast<int32_t>(Below(static_cast<uint64_t>(customers_)));
    // The customer's own name and e-mail follow from the customer number.
    const int32_t c = o.CustomerNo;
    // The number alone picks the names, so a customer keeps them over all orders. Customer 10 gets
    // first name 10, Katharina, and last name 10 / 7 = 1, Baumgartner.
    o.FirstName = Pick(kFirst, c);
    o.LastName = Pick(kLast, c / 7);
    o.Email = Lower(o.FirstName) + "." + Lower(o.LastName) + std::to_string(c) + "@mail-" +
              std::to_string(c % 97) + ".example.com";
    // The offset runs from 0 to 2189, so the last possible order date is 2024-12-29.
    const int64_t day = 17897 + static_cast<int64_t>(Below(6 * 365));  // 2019-01-01 onwards
    MakeDate(day, o.OrderDate, o.OrderDateText);
    // Shipping follows 0 to 10 days later, so it does not come before the order.
    MakeDate(day + static_cast<int64_t>(Below(11)), o.ShipDate, o.ShipDateText);
    o.Status = Pick(kStatusNames, Below(6));
    o.Phone = "+49 " + std::to_string(100 + Below(900)) + " " + std::to_string(1'000'000 + Below(9'000'000));
    o.Street = std::string(Pick(kStreets, Below(9))) + " " + std::to_string(1 + Below(250));
    o.City = Pick(kCities, Below(13));
    // Asks for 5 to 9 characters of an eight-digit number; substr stops at the end, so the result
    // has 5 to 8, all within the 10-character column.
    o.Zip = std::to_string(10'000'000 + Below(90'000'000)).substr(0, 5 + Below(5));
    o.Country = Pick(kCountries, Below(8));
    // About a third of the orders have no company. Those skip the second draw, so the number of
    // draws differs from order to order.
    o.Company = Below(3) == 0 ? std::string() : std::string(Pick(kLast, Below(20))) + " & Partners Trading GmbH";
    o.Payment = Pick(kPaymentNames, Below(4));
    o.Shipping = Pick(kShippingNames, Below(4));
    o.ItemCount = 1 + static_cast<int32_t>(Below(20));
    // Whole cents divided by 100 give 1.00 to 20000.99.
    o.Total = static_cast<double>(100 + Below(2'000'000)) / 100.0;
    const uint64_t words = 2 + Below(8);
    // A word that does not fit is skipped and the loop goes on, so a shorter one may still get in.
    for (uint64_t i = 0; i < words; ++i) {
      const std::string word(Pick(kWords, Below(20)));
      // The note fits its 60-character column: an import refuses a longer one.
      if (o.Notes.size() + 1 + word.size() > 60) continue;
      if (!o.Notes.empty()) o.Notes += ' ';
      o.Notes += word;
    }
    // For positive order numbers the longest form is 4 + 10 + 1 + 9 = 24 characters, exactly the
    // column's width.
    o.Reference = "REF-" + std::to_string(orderNo) + "-" + std::to_string(Below(1'000'000'000));
    const std::string* texts[] = {&o.Status,  &o.FirstName, &o.LastName, &o.Email,   &o.Phone,
                                  &o.Street,  &o.City,      &o.Zip,      &o.Country, &o.Company,
                                  &o.Payment, &o.Shipping};
    // texts must list the fields in the order of the column numbers: entry 0 goes to kStatus,
    // entry 11 to kShipping.
    for (int32_t i = 0; i < 12; ++i) o.AnsiText[static_cast<size_t>(kStatus + i)] = Ansi(*texts[i]);
    o.AnsiText[kNotes] = Ansi(o.Notes);
    o.AnsiText[kReference] = Ansi(o.Reference);
    return o;
  }

  // Gives 0 to n - 1 and moves the sequence on by one; n must not be 0. An added or dropped call
  // changes what is generated after it.
  uint64_t Below(uint64_t n) { return rng_() % n; }

 private:
  template <size_t N>
  static const char* Pick(const char* const (&items)[N], uint64_t i) {
    return items[i % N];
  }
  // Changes ASCII letters alone, so the bytes of a UTF-8 letter such as ü pass through whole.
  static std::string Lower(std::string s) {
    for (char& ch : s) {
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
    return s;
  }

  std::mt19937_64 rng_;
  int32_t customers_;
};

// ---------------------------------------------------------------------------
// The items of the orders: three an order, numbered 3 * OrderNo - 2 to
// 3 * OrderNo, their product, quantity and price following from the item
// number alone, so that any side can make them again.

struct Item {
  int32_t ItemNo;
  int32_t OrderNo;
  std::string Product;
  int32_t Qty;
  double Price;
};

inline constexpr int32_t kItemsPerOrder = 3;

// Column numbers (1-based) and the table's layout.
enum : int32_t { kItemNo = 1, kItemOrderNo, kProduct, kQty, kPrice };

inline const std::array<ColumnSpec, 5> kItemColumns = {{
    {"ItemNo", kColumnLongInt, 0},  {"OrderNo", kColumnLongInt, 0}, {"Product", kColumnString, 30},
    {"Qty", kColumnLongInt, 0},     {"Price", kColumnFloat, 2},
}};

// k runs from 1 to kItemsPerOrder, so order 5 has items 13 to 15. No random state is involved, and
// items can be made in whatever order suits the caller.
inline Item MakeItem(int32_t orderNo, int32_t k) {
  static const char* const kProducts[] = {"Green tea 250 g", "Coffee beans 1 kg", "Porcelain cup", "Tea pot",
                                          "Sugar cubes", "Oat biscuits", "Milk frother", "Honey jar",
                                          "Linen napkins", "Espresso machine", "Kettle", "Gift box"};
  Item item;
  item.ItemNo = kItemsPerOrder * (orderNo - 1) + k;
  item.OrderNo = orderNo;
  // The product wraps modulo 2^32, which is defined for unsigned values. Item 1 has the hash
  // 2654435761, which gives product 1 (Coffee beans 1 kg), quantity 1 + 3 = 4 and price (50 +
  // 2235) / 100 = 22.85.
  const auto hash = static_cast<uint32_t>(item.ItemNo) * 2654435761u;
  item.Product = kProducts[(hash >> 8) % 12];
  item.Qty = 1 + static_cast<int32_t>((hash >> 16) % 9);
  item.Price = static_cast<double>(50 + (hash >> 4) % 20'000) / 100.0;
  return item;
}

}  // namespace qlb::bench
