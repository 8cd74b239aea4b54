-- MariaDB dump 10.19  Distrib 10.11.6-MariaDB
-- Host: localhost
/*!40101 SET NAMES utf8mb4 */;
DROP TABLE IF EXISTS `pages`;
	CREATE TABLE `pages` (
  `id` int(11) NOT NULL
) ENGINE=InnoDB;
