-- The calendar spider's table. Safe to load again: nothing is replaced.
-- The unique key on id is what makes a second insert of an event fail as a
-- duplicate. Text is utf8mb4 with a binary collation, so every character
-- (emoji included) is stored and compared exactly as sent.
CREATE DATABASE IF NOT EXISTS spider_data
  DEFAULT CHARACTER SET utf8mb4 COLLATE utf8mb4_bin;

CREATE TABLE IF NOT EXISTS spider_data.finance_calendar_global (
  `id`        BIGINT NOT NULL,
  `timestamp` BIGINT NULL,
  `level`     INT NULL,
  `title`     TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NULL,
  `country`   VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NULL,
  PRIMARY KEY (`id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;
