from pyspark.sql import SparkSession
from pyspark.sql import functions as F

spark = (SparkSession.builder.master("local[1]").appName("scanned-script")
         .config("spark.ui.enabled", "false").config("spark.sql.shuffle.partitions", "2").getOrCreate())
people = spark.createDataFrame([(1, 34, "a"), (2, 51, "b"), (3, 27, "a")], ["id", "age", "group"])
adults = people.filter(F.col("age") > 30)
counted = adults.groupBy("group").count()
print(counted.count())
