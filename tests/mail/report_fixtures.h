/*
 * Builds complete bounce mails as string constants, or through two small functions where a test
 * needs variants, ready to be handed to a reader. A bounce is a header, a notice in the sender's
 * own wording and, except in rediffBounce and exchangeBounce, a separator line followed by text
 * taken from returnedMessage. The reader tests compare against the addresses, codes and dates
 * written here, so a change in the wording also changes what those tests must expect. Line ends
 * are bare newlines; a test that wants CRLF converts the finished string.
 */
#pragma once
// Bounce texts of known servers and providers, with the header marks that recognition
// looks for, each carrying the same returned message (or its header block).
#include <string>

namespace ReportTest {

// Has to stay ahead of the other strings, which copy from it during their own initialisation. The
// first empty line parts header and body: find gives 111 for it, so the fixtures that return
// headers only take 112 characters, up to and including the newline behind the subject.
inline std::string const returnedMessage = "Return-Path: <bounces@example.org>\nFrom: Sender <bounces@example.org>\n"
                                    "To: user@example.net\nSubject: Hello there\n\nThe original body.\n";

// The code 5.1.1 stands right behind 550, where the Exim reader is expected to pick it up. The
// separator announces the whole message, so headersOnly() is false for this text.
inline std::string const eximBounce =
    "Received: from mail by mx.example.org with local (Exim 4.96)\n"
    "From: Mail Delivery System <Mailer-Daemon@mx.example.org>\nSubject: Mail delivery failed\n"
    "Date: Thu, 01 Jan 2026 10:00:00 +0000\n\n"
    "This message was created automatically by mail delivery software.\n\n"
    "A message that you sent could not be delivered to one or more of its\n"
    "recipients. This is a permanent error. The following address(es) failed:\n\n"
    "  user@example.net\n    host mx.example.net [192.0.2.2]\n"
    "    SMTP error from remote mail server after RCPT TO:<user@example.net>:\n"
    "    550 5.1.1 <user@example.net>: Recipient address rejected\n\n"
    "------ This is a copy of the message, including all the headers. ------\n\n" +
    returnedMessage;

// Each recipient paragraph is a bracketed address with a colon, then a diagnostic, then an empty
// line that ends it. The greeting names the host with a full stop behind it, which is not part of
// the name.
inline std::string const qmailBounce =
    "From: MAILER-DAEMON@mx.example.org\nDate: Thu, 01 Jan 2026 10:00:00 +0000\n"
    "X-Original-To: bounces@example.org\nSubject: failure notice\n\n"
    "Hi. This is the qmail-send program at mx.example.org.\n"
    "I'm afraid I wasn't able to deliver your message to the following addresses.\n"
    "This is a permanent error; I've given up. Sorry it didn't work out.\n\n"
    "<user@example.net>:\nSorry, no mailbox here by that name. (#5.1.1)\n\n"
    "<other@example.net>:\nThis message is looping: it already has my Delivered-To line. (#5.4.6)\n\n"
    "--- Below this line is a copy of the message.\n\n" +
    returnedMessage;

// The diagnostic has a plain 554 but no dotted code, so the expected status is empty.
inline std::string const yahooBounce =
    "From: MAILER-DAEMON@yahoo.com\nX-Yahoo-Newman-Property: bmbounce\nSubject: Failure Notice\nDate: Thu, 01 Jan 2026 10:00:00 +0000\n\n"
    "Sorry, we were unable to deliver your message to the following address.\n\n"
    "<user@yahoo.example>:\nRemote host said: 554 delivery error: This user doesn't have an account\n\n"
    "--- Below this line is a copy of the message.\n\n" +
    returnedMessage;

inline std::string const gmailBounce =
    "X-Google-DKIM-Signature: v=1; a=rsa-sha256; d=1e100.net; s=x; b=abc\n"
    "From: Mail Delivery Subsystem <mailer-daemon@googlemail.com>\nSubject: Delivery Status Notification "
    "(Failure)\nDate: Thu, 01 Jan 2026 10:00:00 +0000\n\n"
    "Delivery to the following recipient failed permanently:\n\n     user@gmail.example\n\n"
    "Technical details of permanent failure:\nThe email account does not exist.\n\n"
    "----- Original message -----\n\n" +
    returnedMessage;

// The address line stands directly behind the boundary, where a part has its header, so it parses
// as a field named by the bracketed address.
inline std::string const rediffBounce =
    "From: MAILER-DAEMON@rediffmail.com\nDate: Thu, 01 Jan 2026 10:00:00 +0000\n"
    "Content-Type: multipart/mixed; boundary=\"rb\"\n\n--rb\n"
    "<user@rediffmail.example>: No such user\n\nThe message could not be delivered.\n--rb--\n";

inline std::string const webdeBounce =
    "From: \"Mail Delivery System\" <mailer-daemon@web.de>\nDate: Thu, 01 Jan 2026 10:00:00 +0000\n\n"
    "This message was created automatically by mail delivery software.\n\n"
    "A message that you sent could not be delivered to one or more of its\n"
    "recipients. This is a permanent error. The following address(es)\nfailed:\n\n"
    "  user@example.net:\n    SMTP error from remote server: 550 unknown user\n\n"
    "--- The header of the original message is following. ---\n\n" +
    returnedMessage.substr(0, returnedMessage.find("\n\n") + 1);

// Here the recipient starts at a percent sign and ends at a colon, without brackets.
inline std::string const gmxBounce =
    "From: \"GMX Mailer Daemon\" <mailer-daemon@gmx.net>\nDate: Thu, 01 Jan 2026 10:00:00 +0000\n\n"
    "A message that you sent could not be delivered to one or more of\nits recipients. The following "
    "address(es)\nfailed:\n\nSMTP %user@example.net: 550 5.1.1 user unknown\n\n"
    "--- The header of the original message is following. ---\n\n" +
    returnedMessage.substr(0, returnedMessage.find("\n\n") + 1);

// Adds the newline behind recipientLine itself, so callers pass the line without one.
inline std::string tonlineBounce(std::string const& recipientLine) {
    return "From: Mail Delivery System <MAILER-DAEMON@mailout.t-online.de>\n"
           "Date: Thu, 01 Jan 2026 10:00:00 +0000\n\n"
           "|------------------------- Failed addresses follow: ---------------------|\n" +
           recipientLine +
           "\n|------------------------- Message header follows: ----------------------|\n" +
           returnedMessage.substr(0, returnedMessage.find("\n\n") + 1);
}

// The second embedded message is always the full report; statusFirst picks the first one. With
// false, the usable report comes second, which shows whether a reader looks past the first.
inline std::string exchangeBounce(bool statusFirst) {
    std::string report = "Content-Type: multipart/report; report-type=delivery-status; boundary=\"inner\"\n\n"
                         "--inner\nContent-Type: text/plain\n\nnot delivered\n"
                         "--inner\nContent-Type: message/delivery-status\n\nReporting-MTA: dns; ex.example.com\n\n"
                         "Final-Recipient: rfc822; user@example.com\nAction: failed\nStatus: 5.1.10\n\n"
                         "--inner\nContent-Type: text/rfc822-headers\n\nSubject: Hello there\nFrom: s@example.org\n\n"
                         "--inner--\n";
    // A valid multipart without a delivery-status part, so it parses but yields no report.
    std::string empty = "Content-Type: multipart/report; boundary=\"inner\"\n\n--inner\nContent-Type: text/plain\n\n"
                        "nothing\n--inner--\n";
    // The outer boundary must differ from the inner one, or the nested parts would end the outer
    // ones.
    return "From: postmaster@example.com\nX-MS-Exchange-Message-Is-Ndr:\nDate: Thu, 01 Jan 2026 10:00:00 +0000\n"
           "Content-Type: multipart/mixed; boundary=\"outer\"\n\n--outer\nContent-Type: text/plain\n\nundeliverable\n"
           "--outer\nContent-Type: application/octet-stream\n\nxx\n"
           "--outer\nContent-Type: message/rfc822\n\n" +
           (statusFirst ? report : empty) + "--outer\nContent-Type: message/rfc822\n\n" + report + "--outer--\n";
}

} // namespace ReportTest
