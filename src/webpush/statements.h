/*
 * Holds the SQL texts for the VAPID key and the push subscriptions; readers look up the selected
 * columns by name, and the inserts take their values as bound parameters.
 */
#pragma once
// The statements of the two notification tables.
namespace Database {

inline constexpr char const* q_select_vapid = "select  id,  public,  private,  subject from vapid";
inline constexpr char const* q_insert_vapid = "insert into vapid (public, private, subject)  VALUES (?, ?, ?)";
inline constexpr char const* q_select_notification_subscriptions =
    "select  id,  name,  subscription,  created from notification_subscriptions";
inline constexpr char const* q_insert_notification_subscription =
    "insert into notification_subscriptions (name, subscription, created)  VALUES (?, ?, ?)";

} // namespace Database
