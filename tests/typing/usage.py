"""How a caller uses both modules, checked with mypy --strict against the
installed stubs; also runs (python3 tests/typing/usage.py) without servers."""
from typing import Any, Dict, List, Optional, Tuple, Union

import corvanta
import quillery


def window(month: int) -> Tuple[int, int]:
    start, end = corvanta.CalendarSpider.create_time(month, year=2017)
    return start, end


def endpoint() -> str:
    return corvanta.URL.rstrip("/")


def mysql_host() -> str:
    return corvanta.WRITE_MYSQL_ARGS["host"]


def mysql_ports() -> List[Optional[int]]:
    return [port for _, port in corvanta.MYSQL_HOSTS]


def next_host(spider: corvanta.CalendarSpider) -> corvanta.CalendarSpider:
    spider.close()
    return corvanta.CalendarSpider(host_index=spider.host_index + 1)


def collect(spider: corvanta.CalendarSpider, months: List[int]) -> None:
    for month in months:
        spider.run(month, year=2017)
    spider.close()


def body(spider: corvanta.CalendarSpider) -> Optional[bytes]:
    return spider.get_wall_calendar(start=0, end=1)


def new_ids(spider: corvanta.CalendarSpider, items: List[Dict[str, Any]]) -> List[Any]:
    result: corvanta.StoreResult = spider.store(items, quiet=True)
    assert result.items == result.stored + result.duplicates + result.refused
    return result.stored_ids


def fetched_then_stored(spider: corvanta.CalendarSpider, month: int) -> int:
    items: List[Dict[str, Any]] = spider.fetch(month, 2017, quiet=True)
    return spider.store(items, quiet=True).stored


def settled(spider: corvanta.CalendarSpider) -> List[Any]:
    return spider.stored_of(spider.last_store.in_doubt)


def wait_hint(error: corvanta.ReplyError) -> Optional[str]:
    return error.retry_after if error.status in (429, 503) else None


def first_xpath(source_id: int) -> Optional[str]:
    found: Optional[Union[str, List[str]]] = quillery.XpathBox()[source_id]
    if isinstance(found, list):
        return found[0] if found else None
    return found


def own_table() -> Optional[Union[str, List[str]]]:
    box = quillery.XpathBox({"1": "//p"})
    return box["1"]


if __name__ == "__main__":
    assert window(2)[1] - window(2)[0] in (28 * 86400, 29 * 86400)
    assert endpoint().startswith("https://")
    assert len(mysql_ports()) == len(corvanta.MYSQL_HOSTS)
    assert first_xpath(1) == quillery.XpathBox()[1]
    assert own_table() == "//p/text()"
    assert corvanta.StoreResult().in_doubt == []
    assert first_xpath(10 ** 6) is None
