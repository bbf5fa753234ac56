#!/usr/bin/python3
"""Checks a dump of the localized text tables against their rules.

The dump holds, for each table in order, its name and its 30 texts, each
ended by a NUL byte. Exits 1 with the broken rules listed."""
import sys

LOCALES = ["cs_CZ", "de_DE", "el_GR", "en_AU", "en_GB", "en_PH", "en_PL", "en_SG", "en_US",
           "es_AR", "es_ES", "es_MX", "fr_FR", "hu_HU", "id_ID", "it_IT", "ja_JP", "ko_KR",
           "ms_MY", "pl_PL", "pt_BR", "ro_RO", "ru_RU", "th_TH", "tr_TR", "vn_VN", "zh_CN",
           "zh_MY", "zh_TW"]
ENGLISH = {"en_AU", "en_GB", "en_PH", "en_PL", "en_SG"}
EN_US_QUOTED = {
    1: "Another instance of the Vantor client is running.  Please close it and try again.",
    2: "Already Running",
    3: "Unspecified error occurred. Please check the logs for more information.",
    6: "Vantor Client Error",
    9: "Data is corrupt.",
    17: "Your game install path has characters not in\n ABCDEFGHIJKLMNOPQRSTUVWXYZ\n"
        " abcdefghijklmnopqrstuvwxyz\n 0123456789_~^-.;=@`!#$()+,:/\n If you experience issues,"
        " move your game to a path containing only these characters.",
    18: "Repair Failed", 20: "Warning", 22: "KUPS Error",
    24: "Click here for more information.", 25: "Checking for corruption", 26: "Updating",
    27: "Repairing",
}


def main(path):
    data = open(path, "rb").read()
    parts = data.split(b"\0")
    errors = []
    if parts[-1] != b"" or len(parts) - 1 != 29 * 31:
        print("dump has %d texts, expected %d" % (len(parts) - 1, 29 * 31))
        return 1
    tables = {}
    for i, locale in enumerate(LOCALES):
        chunk = parts[i * 31:(i + 1) * 31]
        name = chunk[0].decode("ascii")
        if name != "KupsErrors_" + locale or len(name) != 16:
            errors.append("table %d is named %r" % (i, name))
        rows = []
        for r, raw in enumerate(chunk[1:], 1):
            try:
                rows.append(raw.decode("utf-8"))
            except UnicodeDecodeError:
                errors.append("%s row %d is not UTF-8" % (locale, r))
                rows.append("")
        tables[locale] = rows
    us = tables["en_US"]
    for r, text in EN_US_QUOTED.items():
        if us[r - 1] != text:
            errors.append("en_US row %d is %r" % (r, us[r - 1]))
    address = us[22]
    if not address.startswith("https://") or ".invalid/" not in address:
        errors.append("row 23 %r is no reserved address" % address)
    for locale, rows in tables.items():
        if any(rows[27:30]):
            errors.append("%s rows 28-30 are not empty" % locale)
        if "KUPS" not in rows[21]:
            errors.append("%s row 22 lacks KUPS" % locale)
        if locale in ENGLISH and rows != us:
            errors.append("%s differs from en_US" % locale)
        if locale == "ko_KR":
            if rows[22] == address or ".invalid/" not in rows[22]:
                errors.append("ko_KR row 23 is %r" % rows[22])
        elif rows[22] != address:
            errors.append("%s row 23 is %r" % (locale, rows[22]))
        if locale in ENGLISH or locale == "en_US":
            continue
        english_rows = {6, 22} if locale in ("id_ID", "th_TH") else set()
        for r in list(range(1, 23)) + [24, 25, 26, 27]:
            if r == 23:
                continue
            text = rows[r - 1]
            if not text:
                errors.append("%s row %d is empty" % (locale, r))
            elif r in english_rows:
                if text != us[r - 1]:
                    errors.append("%s row %d should stay English" % (locale, r))
            elif text == us[r - 1]:
                errors.append("%s row %d is not translated" % (locale, r))
        if "0123456789_~^-.;=@`!#$()+,:/" not in rows[16]:
            errors.append("%s row 17 lost the character list" % locale)
        if "Melee.net" not in rows[3]:
            errors.append("%s row 4 lost the product name" % locale)
    for error in errors:
        print(error)
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
