// Sample orders in the shipped store's schema, drawn from a caller's random
// engine: the same seed gives the same orders. The grid benchmark and the
// demo store tool draw from here; what is drawn, and in what order, fixes the
// benchmark's data, so new fields are drawn by the callers from their own engine.
#pragma once

#include <cstdint>
#include <random>
#include <string>

namespace kestrix::demo {

struct TOrder {
  int ShopperID;
  std::string Username, Name, Email, Method, Status;
  int Day;  // days since 1899-12-30
  double Total;
};

struct TItem {
  int Qty;
  std::string Code, Product;
  double Price;
};

// Days since 1899-12-30 of 2019-01-01; the orders span eight years.
inline constexpr int kFirstDay = 43466;
inline constexpr int kDays = 8 * 365;

inline TOrder MakeOrder(std::mt19937_64& random, int id) {
  static const char* const kNames[] = {"Anna Berg", "Carl Dahl", "Eva Fors", "Gustav Holm", "Ida Jansson",
                                       "Karl Lund", "Maja Nyberg", "Olof Palm", "Rut Sjoberg", "Tor Udd"};
  static const char* const kMethods[] = {"Credit card", "PayPal", "Bank transfer", "Cheque"};
  static const char* const kStatus[] = {"Unpaid", "Completed", "Shipped"};
  TOrder order;
  order.ShopperID = id;
  order.Name = kNames[random() % 10];
  order.Username = "shop" + std::to_string(random() % 5);
  order.Email = "customer" + std::to_string(random() % 40000) + "@example.com";
  order.Method = kMethods[random() % 4];
  order.Status = kStatus[random() % 3];
  order.Day = kFirstDay + static_cast<int>(random() % kDays);
  order.Total = static_cast<double>(500 + random() % 50000) / 100.0;
  return order;
}

inline TItem MakeItem(std::mt19937_64& random) {
  static const char* const kProducts[] = {"Green tea 250 g", "Coffee beans 1 kg", "Porcelain cup", "Tea pot",
                                          "Oat biscuits", "Milk frother", "Honey jar", "Kettle"};
  const uint64_t product = random() % 8;
  return {1 + static_cast<int>(random() % 5), "P" + std::to_string(100 + product), kProducts[product],
          static_cast<double>(100 + random() % 5000) / 100.0};
}

}  // namespace kestrix::demo
